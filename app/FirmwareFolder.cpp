#include "app/FirmwareFolder.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

namespace qx {

const QString kFlashFileName = QStringLiteral("QX.hex");
const QString kEepromFileName = QStringLiteral("QX.eep");

namespace {

bool isHexFileName(const QString& path) {
    return path.endsWith(QLatin1String(".hex"), Qt::CaseInsensitive) ||
           path.endsWith(QLatin1String(".eep"), Qt::CaseInsensitive);
}

}  // namespace

FolderChoice folderNamedBy(const QString& path) {
    if (path.isEmpty()) {
        return {{}, QStringLiteral("No folder given")};
    }
    const QFileInfo info(path);
    if (info.isDir()) {
        return {QDir::cleanPath(info.absoluteFilePath()), {}};
    }
    if (!isHexFileName(path)) {
        const QString shown = QDir::toNativeSeparators(info.absoluteFilePath());
        return {{},
                info.exists()
                    ? QStringLiteral("Neither a folder nor a .hex or .eep file: %1").arg(shown)
                    : QStringLiteral("Folder not found: %1").arg(shown)};
    }
    const QString folder = QDir::cleanPath(info.absolutePath());
    if (!QFileInfo(folder).isDir()) {
        return {{}, QStringLiteral("Folder not found: %1").arg(QDir::toNativeSeparators(folder))};
    }
    return {folder, {}};
}

QString firmwareFile(const QString& folder, const QString& name) {
    return folder.isEmpty() ? name : QDir(folder).filePath(name);
}

QString shownFolder(const QString& folder) {
    return QDir::toNativeSeparators(folder.isEmpty() ? QDir::currentPath()
                                                     : QDir(folder).absolutePath());
}

QString captionWithFolder(const QString& caption, const QString& folder) {
    if (folder.isEmpty()) {
        return caption;
    }
    const QString name = QDir(folder).dirName();  // empty for the root
    return caption + QStringLiteral(" - ") + (name.isEmpty() ? shownFolder(folder) : name);
}

QString readFromText(const QString& folder) {
    return QStringLiteral("%1 and %2 are read from %3")
        .arg(kFlashFileName, kEepromFileName, shownFolder(folder));
}

QString droppedPath(const QMimeData& data) {
    for (const QUrl& url : data.urls()) {
        if (url.isLocalFile()) {
            return url.toLocalFile();
        }
    }
    return {};
}

StartArguments parseStartArguments(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        if (argument.size() > 1 && argument.startsWith(QLatin1Char('-'))) {
            return {{}, QStringLiteral("unknown option '%1'").arg(argument)};
        }
    }
    if (arguments.size() > 1) {
        return {{}, QStringLiteral("give at most one folder or file")};
    }
    return {arguments.isEmpty() ? QString() : arguments.front(), {}};
}

}  // namespace qx
