#pragma once

#include <string>

#include "link/Bytes.h"

namespace qx::sim {

enum class MemoryFormat { Ihex, Bin };

// Writes a memory to path (nothing when path is empty): written beside it and renamed, so a
// reader never sees half a file. Throws std::runtime_error.
void writeMemoryFile(const std::string& path, ByteView memory, MemoryFormat format);

}  // namespace qx::sim
