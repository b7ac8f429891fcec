#include "serial/PortNotices.h"

#include <QFile>
#include <QFileSystemWatcher>
#include <QTimer>

#ifdef Q_OS_UNIX
#include <dirent.h>

#include <functional>
#include <string_view>
#endif

#ifdef Q_OS_LINUX
#include <QSocketNotifier>

#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#ifdef Q_OS_WIN
#include <QWinEventNotifier>

#include "link/RegistryWatch.h"
#endif

namespace qx {

namespace {

#ifdef Q_OS_UNIX

// Without udev nothing announces a port, but it still shows as its device node, which the
// kernel (devtmpfs) adds to /dev and takes away again: hence the watch on /dev. In case it loses
// an event, the folder's names are read now and then (a few system calls: an entry added,
// removed or renamed shows), never the whole listing of the ports (some 9,000 on the development
// VM). What neither sees is a port that comes or goes while its node stays (a driver bound to a
// node already there); it is found once the folder next changes.
constexpr int kDevCheckMs = 10000;

class FolderNotices : public PortNotices {
  public:
    FolderNotices(const QString& folder, int checkMs)
        : folder_(folder), stamp_(folderStamp(folder)), watcher_(this), check_(this) {
        connect(&watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
            stamp_ = folderStamp(folder_);
            emit mayHaveChanged();
        });
        connect(&check_, &QTimer::timeout, this, [this] {
            const FolderStamp now = folderStamp(folder_);
            if (now != stamp_) {
                stamp_ = now;
                emit mayHaveChanged();
            }
        });
        watching_ = watcher_.addPath(folder);
        check_.setInterval(checkMs);
        check_.start();
    }
    bool watching() const { return watching_; }

  private:
    QString folder_;
    FolderStamp stamp_;
    QFileSystemWatcher watcher_;
    QTimer check_;
    bool watching_ = false;
};

#endif

#ifdef Q_OS_LINUX

// udev's events, taken from its monitor socket on the event loop. They come once the daemon
// has dealt with the device (node, permissions, links), so a listing right after sees the
// port as it will stay.
class UdevNotices : public PortNotices {
  public:
    // Null where udev does not run: the monitor would open and simply never hear anything.
    static std::unique_ptr<UdevNotices> start() {
        if (::access("/run/udev/control", F_OK) != 0) {
            return nullptr;
        }
        std::unique_ptr<UdevNotices> notices(new UdevNotices);
        return notices->notifier_ ? std::move(notices) : nullptr;
    }

    ~UdevNotices() override {
        delete notifier_;
        if (monitor_ != nullptr) {
            udev_monitor_unref(monitor_);
        }
        if (udev_ != nullptr) {
            udev_unref(udev_);
        }
    }
    UdevNotices(const UdevNotices&) = delete;
    UdevNotices& operator=(const UdevNotices&) = delete;

  private:
    UdevNotices() {
        udev_ = udev_new();
        if (udev_ == nullptr) {
            return;
        }
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (monitor_ == nullptr ||
            udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty", nullptr) < 0 ||
            udev_monitor_enable_receiving(monitor_) < 0) {
            return;
        }
        const int descriptor = udev_monitor_get_fd(monitor_);
        if (descriptor < 0) {
            return;
        }
        notifier_ = new QSocketNotifier(descriptor, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, [this] { readEvents(); });
    }

    void readEvents() {
        bool changed = false;
        for (;;) {
            errno = 0;
            udev_device* device = udev_monitor_receive_device(monitor_);
            if (device == nullptr) {
                // Events lost to a full socket buffer (ENOBUFS) may have been ports.
                changed = changed ||
                          (errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                break;
            }
            const char* action = udev_device_get_action(device);
            // "change" and the like leave the list as it is; "move" renames a port.
            changed = changed || (action != nullptr && (std::strcmp(action, "add") == 0 ||
                                                        std::strcmp(action, "remove") == 0 ||
                                                        std::strcmp(action, "move") == 0));
            udev_device_unref(device);
        }
        if (changed) {
            emit mayHaveChanged();
        }
    }

    udev* udev_ = nullptr;
    udev_monitor* monitor_ = nullptr;
    QSocketNotifier* notifier_ = nullptr;
};

#endif

#ifdef Q_OS_WIN

// The registry's change notification, its event waited for by Qt's own wait thread.
class SerialCommNotices : public PortNotices {
  public:
    SerialCommNotices() {
        if (!watch_.watching()) {
            return;
        }
        notifier_ = std::make_unique<QWinEventNotifier>(watch_.event());
        connect(notifier_.get(), &QWinEventNotifier::activated, this, [this] {
            watch_.rearm();  // before the list is read again, so that no change falls between
            emit mayHaveChanged();
            if (!watch_.watching()) {
                notifier_->setEnabled(false);
                emit stopped();
            }
        });
    }
    bool watching() const { return watch_.watching(); }

  private:
    RegistryWatch watch_;
    std::unique_ptr<QWinEventNotifier> notifier_;  // goes before the event it waits for
};

#endif

}  // namespace

#ifdef Q_OS_UNIX
FolderStamp folderStamp(const QString& folder) {
    DIR* directory = ::opendir(QFile::encodeName(folder).constData());
    if (directory == nullptr) {
        return {};
    }
    // In any order: the same names give the same stamp however the folder lists them.
    FolderStamp stamp;
    std::size_t mixed = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::size_t name = std::hash<std::string_view>{}(entry->d_name);
        ++stamp.entries;
        stamp.sum += name;
        mixed ^= name * 0x9E3779B97F4A7C15ull;
    }
    ::closedir(directory);
    stamp.mixed = mixed;
    return stamp;
}

std::unique_ptr<PortNotices> folderNotices(const QString& folder, int checkMs) {
    auto notices = std::make_unique<FolderNotices>(folder, checkMs);
    return notices->watching() ? std::move(notices) : nullptr;
}
#endif

std::unique_ptr<PortNotices> systemPortNotices() {
#if defined(Q_OS_WIN)
    auto notices = std::make_unique<SerialCommNotices>();
    return notices->watching() ? std::move(notices) : nullptr;
#else
#ifdef Q_OS_LINUX
    if (std::unique_ptr<UdevNotices> udev = UdevNotices::start()) {
        return udev;
    }
#endif
#ifdef Q_OS_UNIX
    return folderNotices(QStringLiteral("/dev"), kDevCheckMs);
#else
    return nullptr;
#endif
#endif
}

}  // namespace qx
