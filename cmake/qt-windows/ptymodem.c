/* For tests under Wine only (LD_PRELOAD for wine): a pseudo-terminal has no modem lines, and
 * Wine's serial driver gives up on a port whose modem status it cannot read (WaitCommEvent,
 * GetCommModemStatus fail at once). Here a pty answers as a cable with the far end ready would:
 * CTS, DSR and CD on; setting DTR and RTS is accepted and changes nothing. Every other ioctl,
 * and every one on anything but a pty, goes to the system unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static int isPseudoTerminal(int fd) {
    struct stat st;
    /* Unix 98 pty slaves have majors 136 to 143. */
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 &&
           major(st.st_rdev) <= 143;
}

int ioctl(int fd, unsigned long request, ...) {
    static int (*real)(int, unsigned long, ...);
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (!real) {
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    }
    const int result = real(fd, request, arg);
    if (result == 0 || (errno != EINVAL && errno != ENOTTY && errno != EIO) ||
        !isPseudoTerminal(fd)) {
        return result;
    }
    switch (request) {
        case TIOCMGET:
            *(int*)arg = TIOCM_CTS | TIOCM_DSR | TIOCM_CD;
            return 0;
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC:
            return 0;
        default:
            return result;
    }
}
