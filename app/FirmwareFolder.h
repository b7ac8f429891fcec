#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QMimeData;

namespace qx {

// The desktop program always reads these two files, from one folder: the current directory
// unless the command line or a drop on the main window names another. It never reads any other
// file there, whatever file named the folder.
extern const QString kFlashFileName;   // "QX.hex"
extern const QString kEepromFileName;  // "QX.eep"

// What a path the user gave (the command-line argument, a dropped file or folder) names.
struct FolderChoice {
    QString folder;   // absolute and clean; empty when the path names none
    QString problem;  // why it names none, for a box; empty when folder is set
};

// A folder names itself; a file whose name ends in .hex or .eep (in any case) names the folder
// it is in, which must exist (the file need not: Download then says which one is missing).
// Anything else names no folder.
FolderChoice folderNamedBy(const QString& path);

// The path to read the named file from: the name alone for the current directory (an empty
// folder), as the program has always read it, otherwise the name inside the folder.
QString firmwareFile(const QString& folder, const QString& name);

// A folder as a person reads it: absolute, with the platform's separators; an empty folder is
// the current directory.
QString shownFolder(const QString& folder);

// The main window's title: the caption alone for the current directory, otherwise followed by
// the folder's name ("QX Booter V3.0 - qx-3.0").
QString captionWithFolder(const QString& caption, const QString& folder);

// Where the two files are read from, the folder in full (the main window's tooltip).
QString readFromText(const QString& folder);

// The first local file or folder among dropped URLs; empty when there is none.
QString droppedPath(const QMimeData& data);

// The command line after the program's name and Qt's own options: any number of
// -p/--port PORT (also --port=PORT and -pPORT), and at most one folder or file.
struct StartArguments {
    QString path;  // empty: none given, read from the current directory
    // The ports to probe, in the order given, as the bytes given; empty: the system's list.
    std::vector<std::string> ports;
    QString error;  // a usage error, for standard error; empty when the arguments are fine
};
StartArguments parseStartArguments(const QStringList& arguments);

}  // namespace qx
