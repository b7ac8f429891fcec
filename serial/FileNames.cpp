/*
 * Converts file names both ways between QString and byte strings; the platform check at compile
 * time picks matching encode and decode calls, so each direction undoes the other.
 */
#include "serial/FileNames.h"

#include <QFile>

namespace qx {

std::string fileNameBytes(const QString& name) {
#ifdef Q_OS_WIN
    return name.toStdString();
#else
    // encodeName uses the system's file name encoding, so a name that decodeName produced turns
    // back into the same bytes.
    return QFile::encodeName(name).toStdString();
#endif
}

QString fileNameText(const std::string& bytes) {
#ifdef Q_OS_WIN
    return QString::fromStdString(bytes);
#else
    return QFile::decodeName(QByteArray::fromStdString(bytes));
#endif
}

}  // namespace qx
