#pragma once

#include <string>

#include "link/Bytes.h"

namespace qx {

// Which of a port's queues a purge empties.
enum class Direction { Input, Output, Both };

// The little a probe needs of a serial port. SerialPort implements it; open() throws on failure.
class ProbePort {
  public:
    virtual ~ProbePort() = default;
    virtual void setDeviceName(const std::string& device) = 0;
    virtual void open() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual void purge(Direction direction) = 0;
    virtual void write(ByteView bytes) = 0;
};

}  // namespace qx
