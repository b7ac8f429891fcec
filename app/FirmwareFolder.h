#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "download/Firmware.h"

class QMimeData;

namespace qx {

// The desktop program always reads these two files, from one folder: the current directory
// unless the command line or a drop on the main window names another. It never reads any other
// file there, whatever file named the folder.
extern const QString kFlashFileName;   // "QX.hex"
extern const QString kEepromFileName;  // "QX.eep"

// What a path the user gave (the command-line argument, a dropped file or folder) names.
struct FolderChoice {
    QString folder;                  // absolute and clean; empty when the path names none
    std::optional<QString> problem;  // why it names none, for a box; none when folder is set
    std::string bytes;  // the folder as the system names it (what is opened); empty with folder
};

// A folder names itself; a file whose name ends in .hex or .eep (in any case) names the folder
// it is in, which must exist (the file need not: Download then says which one is missing).
// Anything else names no folder.
FolderChoice folderNamedBy(const QString& path);
// The same for a path given as bytes (a command-line argument), also one that is in no encoding
// and that a QString cannot carry: folder then shows it as best it can, bytes is the name.
FolderChoice folderNamedByBytes(const std::string& path);

// The path to read the named file from: the name alone for the current directory (an empty
// folder), as the program has always read it, otherwise the name inside the folder.
QString firmwareFile(const QString& folder, const QString& name);
std::string firmwareFileBytes(const std::string& folder, const QString& name);  // as bytes

// A folder as a person reads it: absolute, with the platform's separators; an empty folder is
// the current directory.
QString shownFolder(const QString& folder);

// The main window's title: the caption alone for the current directory, otherwise followed by
// the folder's name ("QX Booter V3.0 - qx-3.0").
QString captionWithFolder(const QString& caption, const QString& folder);

// Where the two files are read from, the folder in full (the main window's tooltip).
QString readFromText(const QString& folder);

// The marker word the desktop program writes into EEPROM bytes 2 and 3.
inline constexpr std::uint16_t kDesktopMarkerWord = 1;

// QX.hex and QX.eep of a folder, loaded and checked ahead of a download, so that a file that
// fails is known before the user resets the instrument; the download sends what was checked.
class FolderFirmware {
  public:
    // Loads both files from the folder, given as the system's bytes (empty: the current
    // directory), the flash first, with kDesktopMarkerWord. Returns whether both loaded;
    // otherwise problem() says why and there is no firmware to send.
    bool load(const std::string& folder);

    bool loaded() const { return firmware_.has_value(); }
    // What the last load that succeeded checked; only while loaded().
    const Firmware& firmware() const { return *firmware_; }
    // Why the last load failed, as the command line says it, the file named as its folder holds
    // it: "Cannot Open: QX.hex (no such file)", "QX.hex, line 12: checksum mismatch".
    const QString& problem() const { return problem_; }
    // The folder the last load looked in, in full, as a person reads it.
    const QString& lookedIn() const { return lookedIn_; }
    // What the main window says of it: "Firmware 3.0 from qx-3.0", or the problem.
    QString summary() const;

  private:
    std::optional<Firmware> firmware_;
    QString folder_;
    QString problem_;
    QString lookedIn_;
};

// The folder's name as the main window names it: its last part, or the whole path for a root.
QString folderName(const QString& folder);

// The first local file or folder among dropped URLs; empty when there is none.
QString droppedPath(const QMimeData& data);

// The command line after the program's name and Qt's own options: any number of
// -p/--port PORT (also --port=PORT and -pPORT), and at most one folder or file.
struct StartArguments {
    QString path;           // empty: none given, read from the current directory
    qsizetype pathAt = -1;  // which of the arguments path is (its bytes are the name to open)
    // The ports to probe, in the order given, as the bytes given; empty: the system's list.
    std::vector<std::string> ports;
    std::optional<QString> error;  // a usage error, for standard error; none when they are fine
};
StartArguments parseStartArguments(const QStringList& arguments);

}  // namespace qx
