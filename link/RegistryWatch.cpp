/*
 * Opens the parent of the watched key below HKEY_LOCAL_MACHINE for notification, creates an
 * auto-reset event and arms a change request on the parent's whole subtree; the destructor
 * releases whichever handles were made. If the open or the event fails, watching_ stays false and
 * rearm() keeps it false.
 */
#include "link/RegistryWatch.h"

#include <windows.h>

namespace qx {

namespace {

// For example, "HARDWARE\\DEVICEMAP\\SERIALCOMM" gives "HARDWARE\\DEVICEMAP"; a path without a
// backslash gives an empty string.
std::wstring parentOf(const std::wstring& keyPath) {
    const std::size_t slash = keyPath.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : keyPath.substr(0, slash);
}

}  // namespace

RegistryWatch::RegistryWatch(const std::wstring& keyPath) {
    HKEY parent = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parentOf(keyPath).c_str(), 0, KEY_NOTIFY, &parent) !=
        ERROR_SUCCESS) {
        // Both handles stay null here, so the destructor closes nothing.
        return;
    }
    parent_ = parent;
    // Auto-reset and initially unsignalled: one wait consumes one signal.
    event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event_ == nullptr) {
        return;
    }
    rearm();
}

RegistryWatch::~RegistryWatch() {
    if (parent_ != nullptr) {
        RegCloseKey(static_cast<HKEY>(parent_));
    }
    if (event_ != nullptr) {
        CloseHandle(event_);
    }
}

void RegistryWatch::rearm() {
    if (parent_ == nullptr || event_ == nullptr) {
        watching_ = false;
        return;
    }
    // The same handle each time: one request in flight, taken by the change that fires it.
    watching_ = RegNotifyChangeKeyValue(static_cast<HKEY>(parent_), TRUE,
                                        REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event_,
                                        TRUE) == ERROR_SUCCESS;
}

}  // namespace qx
