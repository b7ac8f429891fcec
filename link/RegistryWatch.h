#pragma once

#include <string>

namespace qx {

// Tells when the list read from a registry key below HKEY_LOCAL_MACHINE may have changed
// (serialCommPortNames, link/SerialComm.h): RegNotifyChangeKeyValue on the key's parent and
// everything below it, so that the key is watched whether or not it exists yet (SERIALCOMM
// is made by the first serial driver that starts) and its values, its creation and its
// removal all count. Other keys beside it change rarely (devices plugged in); a notice costs
// one read of the list.
//
// The event (auto-reset) is signalled once for one or more changes; the caller waits for it
// (QWinEventNotifier in serial/), calls rearm() and only then reads the list, so that a change
// made while it reads is not missed. Plain Win32; all calls on one thread, which must outlive
// the watch (the system cancels a notification when its thread ends).
class RegistryWatch {
  public:
    explicit RegistryWatch(const std::wstring& keyPath = L"HARDWARE\\DEVICEMAP\\SERIALCOMM");
    ~RegistryWatch();
    RegistryWatch(const RegistryWatch&) = delete;
    RegistryWatch& operator=(const RegistryWatch&) = delete;

    // The event to wait for (a HANDLE); null when watching() is false.
    void* event() const { return event_; }
    // False when the parent key cannot be opened for notification.
    bool watching() const { return watching_; }
    // Asks for the next change, after the event has been signalled.
    void rearm();

  private:
    void* parent_ = nullptr;  // HKEY
    void* event_ = nullptr;   // HANDLE
    bool watching_ = false;
};

}  // namespace qx
