/*
 * Turns a path the user gives (on the command line, by a drop or from the chooser) into the folder
 * Download reads QX.hex and QX.eep from, then loads and describes the firmware found there.
 * folderNamedBy and folderNamedByBytes accept either a folder or a .hex/.eep file inside one. They
 * return that folder both as text and as the bytes the loader opens. FolderFirmware::load reads
 * both files from those bytes and keeps either the firmware or a one-line reason it failed, which
 * summary reports. parseStartArguments splits the command line into port names and at most one
 * path, and the remaining helpers build file paths and window texts.
 */
#include "app/FirmwareFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include <filesystem>
#include <system_error>

#include "download/DownloadMachine.h"
#include "download/FilePath.h"
#include "download/Firmware.h"
#include "download/HexImage.h"
#include "serial/FileNames.h"

namespace qx {

const QString kFlashFileName = QStringLiteral("QX.hex");
const QString kEepromFileName = QStringLiteral("QX.eep");

namespace {

// The name as the folder holds it: the loader's messages name the path it was given.
std::string nameInFolder(const std::string& path) {
    const std::size_t cut = path.find_last_of('/');  // Qt's separator on every platform
    // For example, "/home/u/QX.hex" gives "QX.hex"; a path with no slash is returned whole.
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool isHexFileName(const QString& path) {
    return path.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive) ||
           path.endsWith(QLatin1String(".eep"), Qt::CaseInsensitive);
}

// Leaves the bytes empty for folderNamedBy to fill in. A file is accepted by its extension alone,
// without checking that it exists: "dir/none.hex" yields dir whenever dir is a folder.
FolderChoice choiceOf(const QString& path) {
    if (path.isEmpty()) {
        return {{}, QStringLiteral("No folder given"), {}};
    }
    const QFileInfo info(path);
    if (info.isDir()) {
        return {QDir::cleanPath(info.absoluteFilePath()), {}, {}};
    }
    if (!isHexFileName(path)) {
        const QString shown = QDir::toNativeSeparators(info.absoluteFilePath());
        return {{},
                info.exists()
                    ? QStringLiteral("Neither a folder nor a .hex or .eep file: %1").arg(shown)
                    : QStringLiteral("Folder not found: %1").arg(shown),
                {}};
    }
    const QString folder = QDir::cleanPath(info.absolutePath());
    if (!QFileInfo(folder).isDir()) {
        return {
            {}, QStringLiteral("Folder not found: %1").arg(QDir::toNativeSeparators(folder)), {}};
    }
    return {folder, {}, {}};
}

}  // namespace

// Everything is cleared first, so a failed load keeps no firmware from the folder read before.
// Each caught error is rebuilt around the bare file name, because the loader's message names the
// full path.
bool FolderFirmware::load(const std::string& folder) {
    firmware_.reset();
    folder_ = fileNameText(folder);
    lookedIn_ = shownFolder(folder_);
    problem_.clear();
    try {
        firmware_ = loadFirmware(firmwareFileBytes(folder, kFlashFileName),
                                 firmwareFileBytes(folder, kEepromFileName), kDesktopMarkerWord);
        return true;
    } catch (const OpenError& e) {
        problem_ = QString::fromStdString(OpenError(nameInFolder(e.file())).what()) +
                   QStringLiteral(" (%1)").arg(QString::fromStdString(whyNotOpened(e.file())));
    } catch (const HexError& e) {
        const std::string name = nameInFolder(e.file());
        problem_ = QString::fromStdString(e.line() > 0 ? HexError(name, e.line(), e.reason()).what()
                                                       : HexError(name, e.reason()).what());
    }
    return false;
}

QString FolderFirmware::summary() const {
    if (!problem_.isEmpty()) {
        return problem_;
    }
    // Without firmware the version shown is that of 0. An empty folder_ stands for the current
    // directory, which is named instead.
    return QStringLiteral("Firmware %1 from %2")
        .arg(QString::fromStdString(versionNumber(firmware_ ? firmware_->version : 0)),
             folderName(folder_.isEmpty() ? QDir::currentPath() : folder_));
}

QString folderName(const QString& folder) {
    // The root has no last component, so it is shown by its full native path, such as "/".
    const QString name = QDir(folder).dirName();  // empty for the root
    return name.isEmpty() ? shownFolder(folder) : name;
}

FolderChoice folderNamedBy(const QString& path) {
    FolderChoice choice = choiceOf(path);
    choice.bytes = fileNameBytes(choice.folder);
    return choice;
}

FolderChoice folderNamedByBytes(const std::string& path) {
    const QString text = fileNameText(path);
    // If decoding the bytes and encoding them again gives the same bytes back, the QString names
    // the same file and the text path can be used.
    if (fileNameBytes(text) == path) {
        return folderNamedBy(text);  // every name a QString carries
    }
    // A name in no encoding (only POSIX has them): looked at by its bytes, as the loader opens
    // the files, and shown as Qt decodes it.
    namespace fs = std::filesystem;
    std::error_code error;
    // On failure, error is set and the later checks see a path that does not exist.
    // lexically_normal keeps a trailing slash as an empty file name, so the next step strips it,
    // except at the root, whose parent is itself.
    fs::path given = fs::absolute(fs::path(path), error).lexically_normal();
    if (given.has_filename() == false && given.has_parent_path() && given != given.root_path()) {
        given = given.parent_path();  // "a/b/" is "a/b"
    }
    const QString shown = QDir::toNativeSeparators(fileNameText(given.string()));
    if (fs::is_directory(given, error)) {
        return {fileNameText(given.string()), {}, given.string()};
    }
    // The extension is tested on the decoded text, which keeps the ASCII ".hex" or ".eep" ending
    // intact.
    if (!isHexFileName(text)) {
        return {{},
                fs::exists(given, error)
                    ? QStringLiteral("Neither a folder nor a .hex or .eep file: %1").arg(shown)
                    : QStringLiteral("Folder not found: %1").arg(shown),
                {}};
    }
    const fs::path folder = given.parent_path();
    if (!fs::is_directory(folder, error)) {
        return {{},
                QStringLiteral("Folder not found: %1")
                    .arg(QDir::toNativeSeparators(fileNameText(folder.string()))),
                {}};
    }
    return {fileNameText(folder.string()), {}, folder.string()};
}

QString firmwareFile(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : QDir(folder).filePath(name);
}

std::string firmwareFileBytes(const std::string& folder, const QString& name) {
    if (folder.empty()) {
        return fileNameBytes(name);
    }
    // A '/' is added only when the folder lacks one: "dir/" and "dir" both give "dir/QX.hex". An
    // empty folder gives the bare name, relative to the current directory.
    return folder + (folder.back() == '/' ? "" : "/") + fileNameBytes(name);
}

QString shownFolder(const QString& folder) {
    return QDir::toNativeSeparators(folder.isEmpty() ? QDir::currentPath()
                                                     : QDir(folder).absolutePath());
}

QString captionWithFolder(const QString& caption, const QString& folder) {
    if (folder.isEmpty()) {
        return caption;
    }
    // For example, "QX Booter" with folder "/a/fw" becomes "QX Booter - fw".
    return caption + QStringLiteral(" - ") + folderName(folder);
}

QString readFromText(const QString& folder) {
    return QStringLiteral("%1 and %2 are read from %3")
        .arg(kFlashFileName, kEepromFileName, shownFolder(folder));
}

QString droppedPath(const QMimeData& data) {
    // URLs that are not local are skipped; the result is empty when none is local.
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile()) {
            return url.toLocalFile();
        }
    }
    return {};
}

// Ports can be given as "--port NAME", "-p NAME", "--port=NAME" or "-pNAME". Any other argument
// longer than one character that starts with '-' is an error, so a lone "-" counts as a path. For
// example, ["--port","COM3","fw"] gives ports {COM3}, path "fw" and pathAt 2.
StartArguments parseStartArguments(const QStringList& arguments) {
    StartArguments start;
    QStringList paths;
    // Any failure returns a fresh StartArguments holding only the error, dropping the ports
    // already gathered.
    const auto failed = [&start](const QString& error) {
        start = StartArguments{};
        start.error = error;
        return start;
    };
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments[i];
        QString port;
        if (argument == QLatin1String("--port") || argument == QLatin1String("-p")) {
            if (++i == arguments.size()) {
                return failed(QStringLiteral("--port needs a port name"));
            }
            port = arguments[i];
        } else if (argument.startsWith(QLatin1String("--port="))) {
            port = argument.mid(7);
        } else if (argument.startsWith(QLatin1String("-p")) &&
                   !argument.startsWith(QLatin1String("--"))) {
            port = argument.mid(2);
        } else if (argument.size() > 1 && argument.startsWith(QLatin1Char('-'))) {
            return failed(QStringLiteral("unknown option '%1'").arg(argument));
        } else {
            paths.append(argument);
            start.pathAt = i;
            continue;
        }
        // "--port=" and a bare "-p" followed by an empty argument both end here.
        if (port.isEmpty()) {
            return failed(QStringLiteral("--port needs a port name"));
        }
        // The name is opened as given: the bytes of the argument, as the command line takes it.
        start.ports.push_back(qx::fileNameBytes(port));
    }
    if (paths.size() > 1) {
        return failed(QStringLiteral("give at most one folder or file"));
    }
    start.path = paths.isEmpty() ? QString() : paths.front();
    return start;
}

}  // namespace qx
