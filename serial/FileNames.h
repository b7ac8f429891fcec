#pragma once

#include <QString>

#include <string>

namespace qx {

// File names between Qt and the plain core, which takes them as bytes (download/FilePath.h):
// on POSIX the system's own bytes (QFile::encodeName), so that a name in no encoding still
// opens; on Windows UTF-8, which the core turns back into the UTF-16 name the system uses.
std::string fileNameBytes(const QString& name);
QString fileNameText(const std::string& bytes);

}  // namespace qx
