#pragma once

#include <string>

#include "link/Bytes.h"

namespace qx {

// The little a probe needs of a serial port. SerialPort implements it; open() throws on failure.
class ProbePort {
  public:
    virtual ~ProbePort() = default;
    virtual void setDeviceName(const std::string& device) = 0;
    virtual void open() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    virtual void purge() = 0;  // input and output
    virtual void write(ByteView bytes) = 0;
};

}  // namespace qx
