#include "app/FirmwareFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QUrl>

#include "serial/FileNames.h"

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
    StartArguments start;
    QStringList paths;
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
            continue;
        }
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
