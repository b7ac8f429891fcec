#pragma once

#include <QString>
#include <QtGlobal>

#include <cstddef>
#include <memory>

#include "serial/PortListSource.h"

namespace qx {

// The system's own notices of ports that may have come or gone, the best this system offers:
// - Linux with udev running: udev's events for tty devices added or removed.
// - Linux without udev (containers, build machines), other Unix: folderNotices on /dev.
// - Windows: changes below HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP, which holds SERIALCOMM
//   (link/RegistryWatch.h).
// Null when none can be set up; the list must then be read before every pass.
std::unique_ptr<PortNotices> systemPortNotices();

#ifdef Q_OS_UNIX
// The fallback without udev: a notice when an entry is added to or removed from `folder`
// (inotify, through QFileSystemWatcher), and one when a look at the folder every `checkMs` finds
// its stamp changed (an event the watch lost). Null when the folder cannot be watched.
std::unique_ptr<PortNotices> folderNotices(const QString& folder, int checkMs);

// What a folder's names add up to: an entry added, removed or renamed changes it, an open, read
// or write of an entry does not. Empty when the folder cannot be read.
struct FolderStamp {
    std::size_t entries = 0;
    std::size_t sum = 0;
    std::size_t mixed = 0;
    bool operator==(const FolderStamp&) const = default;
};
FolderStamp folderStamp(const QString& folder);
#endif

}  // namespace qx
