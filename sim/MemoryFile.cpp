/*
 * Writes a memory image, as raw bytes or as the text `hexText` makes, to a ".part" file beside the
 * target, and renames it over the target only after the flush succeeds.
 */
#include "sim/MemoryFile.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "download/HexWriter.h"

namespace qx::sim {

void writeMemoryFile(const std::string& path, ByteView memory, MemoryFormat format) {
    if (path.empty()) {
        return;
    }
    const std::string temp = path + ".part";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) {
            throw std::runtime_error("cannot write " + temp);
        }
        if (format == MemoryFormat::Bin) {
            out.write(reinterpret_cast<const char*>(memory.data()),
                      static_cast<std::streamsize>(memory.size()));
        } else {
            out << hexText(memory);
        }
        if (!out.flush()) {
            throw std::runtime_error("cannot write " + temp);
        }
    }
    // On POSIX, rename replaces an existing file at path in one step. On failure the ".part" file
    // stays behind.
    if (std::rename(temp.c_str(), path.c_str()) != 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot rename " + temp + " to " + path);
    }
}

}  // namespace qx::sim
