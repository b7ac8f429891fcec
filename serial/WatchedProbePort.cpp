#include "serial/WatchedProbePort.h"

namespace qx {

void WatchedProbePort::open() {
    try {
        port_.open();
    } catch (const SerialError& e) {
        if (onOpen_) {
            onOpen_(&e);
        }
        throw;
    }
    if (onOpen_) {
        onOpen_(nullptr);
    }
}

}  // namespace qx
