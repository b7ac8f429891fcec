#pragma once

#ifdef __linux__
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qx::test {

// Lets the file permissions apply to this thread again while it lives, also when the tests run
// as root: takes the capabilities that override them out of the thread's effective set. A
// device made unreadable (chmod 0) is then refused with EACCES, as for a user outside its group.
class UnderFilePermissions {
  public:
    UnderFilePermissions() {
        if (::syscall(SYS_capget, &header_, saved_) != 0) {
            return;
        }
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        lowered_ = ::syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~UnderFilePermissions() {
        if (lowered_) {
            ::syscall(SYS_capset, &header_, saved_);
        }
    }
    UnderFilePermissions(const UnderFilePermissions&) = delete;
    UnderFilePermissions& operator=(const UnderFilePermissions&) = delete;

  private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool lowered_ = false;
};

}  // namespace qx::test
#endif
