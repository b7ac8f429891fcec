/*
 * Turns the program's std::string file names into names the system opens. On Windows the bytes are
 * read as UTF-8 into a wide path, and _wfopen opens it. Elsewhere the bytes pass through
 * unchanged.
 */
#include "download/FilePath.h"

namespace qx {

std::filesystem::path filePath(const std::string& name) {
#ifdef _WIN32
    return std::filesystem::path(
        std::u8string(reinterpret_cast<const char8_t*>(name.data()), name.size()));
#else
    return std::filesystem::path(name);
#endif
}

std::FILE* openFile(const std::string& name, const char* mode) {
#ifdef _WIN32
    // Widens the mode one byte at a time, which keeps ASCII modes such as "rb" as they are.
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return ::_wfopen(filePath(name).c_str(), wideMode.c_str());
#else
    return std::fopen(name.c_str(), mode);
#endif
}

std::string whyNotOpened(const std::string& name) {
    std::error_code error;
    // With the error code, status does not throw. A status that cannot be read fails exists() and
    // reads as "no such file".
    const auto status = std::filesystem::status(filePath(name), error);
    if (!std::filesystem::exists(status)) {
        return "no such file";
    }
    if (std::filesystem::is_directory(status)) {
        return "a directory";
    }
    return "not readable";
}

}  // namespace qx
