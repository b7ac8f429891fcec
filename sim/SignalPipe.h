#pragma once

namespace qx::sim {

// SIGINT and SIGTERM as a descriptor a poll loop can wait on: the handler only writes a byte
// to a pipe, and fd() turns readable. One at a time; the handlers stay for the process's life.
class SignalPipe {
  public:
    SignalPipe();  // throws std::system_error
    SignalPipe(const SignalPipe&) = delete;
    SignalPipe& operator=(const SignalPipe&) = delete;

    int fd() const;
};

}  // namespace qx::sim
