#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "bench/Workload.h"
#include "link/Frames.h"

namespace qx::bench {

// The same exchange as our side, for scale: the same frames written straight to the
// descriptor, each as soon as poll() reports the acknowledge, no event loop, no logic. What it
// measures is the pty's and qxsim's share, which no client can beat on this machine.
class BareClient {
  public:
    explicit BareClient(const std::string& device);  // throws Failure
    ~BareClient();
    BareClient(const BareClient&) = delete;
    BareClient& operator=(const BareClient&) = delete;

    void run(const Images& images);  // throws Failure

  private:
    void pages(const std::string& image, int pageSize, CommandFrame (*writeFrame)(std::uint16_t));
    void command(const CommandFrame& frame);
    void send(std::span<const std::uint8_t> bytes);
    std::string line();

    int fd_ = -1;
    std::uint8_t buffer_[256];
    std::size_t at_ = 0;
    std::size_t got_ = 0;
};

}  // namespace qx::bench
