/*
 * Tests registryPortNames and serialCommPortNames against real registry keys. RegistryKey creates
 * a volatile scratch key per test, named with the process id, sets values through the Win32 API
 * and undoes its own changes on destruction. The tests then check which values become port names
 * and in what order. Without write access to HKEY_LOCAL_MACHINE they are skipped rather than
 * failed. The last test adds one value to the system's own SERIALCOMM key and removes it again.
 */
#include "link/SerialComm.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qx {
namespace {

using Names = std::vector<std::string>;

const std::wstring kSerialComm = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// A key below HKEY_LOCAL_MACHINE\HARDWARE, made for the test and deleted after it. Keys there
// live in memory only (volatile), as the system's own SERIALCOMM does.
class RegistryKey {
  public:
    explicit RegistryKey(std::wstring path) : path_(std::move(path)) {
        DWORD disposition = 0;
        // RegCreateKeyExW also opens a key that already exists; the disposition tells the two
        // cases apart.
        result_ =
            RegCreateKeyExW(HKEY_LOCAL_MACHINE, path_.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                            KEY_READ | KEY_WRITE, nullptr, &key_, &disposition);
        // Only a key this object created is deleted later, so wrapping the system's SERIALCOMM key
        // removes just the values added, never the key itself.
        created_ = result_ == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY;
    }
    ~RegistryKey() {
        // The added values are deleted first, while key_ is still open.
        for (const std::wstring& name : added_) {
            RegDeleteValueW(key_, name.c_str());
        }
        if (key_) {
            RegCloseKey(key_);
        }
        if (created_) {
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, path_.c_str());
        }
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    LONG result() const { return result_; }
    const std::wstring& path() const { return path_; }

    // Stores `bytes` as they are (no terminating NUL is added).
    void set(const std::wstring& name, DWORD type, const void* bytes, std::size_t size) {
        // ASSERT_EQ in this void helper returns from the helper only; on failure the name is not
        // recorded, so the destructor does not try to delete it.
        ASSERT_EQ(RegSetValueExW(key_, name.c_str(), 0, type, static_cast<const BYTE*>(bytes),
                                 static_cast<DWORD>(size)),
                  ERROR_SUCCESS);
        added_.push_back(name);
    }
    void setString(const std::wstring& name, const std::wstring& data, DWORD type = REG_SZ) {
        set(name, type, data.c_str(), (data.size() + 1) * sizeof(wchar_t));
    }
    void remove(const std::wstring& name) {
        ASSERT_EQ(RegDeleteValueW(key_, name.c_str()), ERROR_SUCCESS);
        added_.erase(std::find(added_.begin(), added_.end(), name));
    }

  private:
    std::wstring path_;
    HKEY key_ = nullptr;
    LONG result_ = ERROR_SUCCESS;
    bool created_ = false;
    std::vector<std::wstring> added_;
};

std::wstring scratchPath(const wchar_t* what) {
    // The process id and a per-test word keep the scratch keys of concurrent runs and of different
    // tests apart.
    return L"HARDWARE\\QxBooterTest-" + std::to_wstring(GetCurrentProcessId()) + L"-" + what;
}

// GTEST_SKIP() inside the macro returns from the test body, so an unwritable HKLM skips the test;
// any other failure to create the key fails it.
#define ASSERT_KEY_WRITABLE(key)                                                          \
    if ((key).result() == ERROR_ACCESS_DENIED) {                                          \
        GTEST_SKIP() << "no write access to HKEY_LOCAL_MACHINE (run as administrator or " \
                        "under Wine)";                                                    \
    }                                                                                     \
    ASSERT_EQ((key).result(), ERROR_SUCCESS)

TEST(SerialComm, PortNamesInTheRegistrysOrderWithBackslashesInValueNames) {
    RegistryKey key(scratchPath(L"order"));
    ASSERT_KEY_WRITABLE(key);
    // The data run in another order than the names: the list follows the registry, not the data.
    key.setString(L"\\Device\\Serial0", L"COM7");
    key.setString(L"\\Device\\Serial1", L"COM3");
    key.setString(L"\\Device\\VCP0", L"COM12");
    // Values are added in this order, and the expected list follows it rather than the COM
    // numbers.
    EXPECT_EQ(registryPortNames(key.path()), (Names{"COM7", "COM3", "COM12"}));

    // Removing one value drops just its name and leaves the others in their order.
    key.remove(L"\\Device\\Serial1");
    EXPECT_EQ(registryPortNames(key.path()), (Names{"COM7", "COM12"}));
}

TEST(SerialComm, OnlyNonEmptyStringValuesAreNames) {
    RegistryKey key(scratchPath(L"types"));
    ASSERT_KEY_WRITABLE(key);
    // Of the types set here, only REG_SZ and REG_EXPAND_SZ values with non-empty data count. The
    // DWORD, the binary value holding UTF-16 "COM5", the multi-string, the empty string and the
    // value with no data are all dropped.
    const DWORD number = 3;
    const unsigned char binary[] = {'C', 0, 'O', 0, 'M', 0, '5', 0, 0, 0};
    const wchar_t multi[] = L"COM6\0COM7\0";
    const std::wstring unterminated = L"COM8";
    const std::wstring longName = L"\\\\?\\usb#vid_0403&pid_6001#" + std::wstring(300, L'x');
    key.setString(L"a string", L"COM1");
    key.set(L"b dword", REG_DWORD, &number, sizeof number);
    key.set(L"c binary", REG_BINARY, binary, sizeof binary);
    key.set(L"d multi", REG_MULTI_SZ, multi, sizeof multi);
    key.setString(L"e expandable", L"COM2", REG_EXPAND_SZ);
    key.setString(L"f empty", L"");
    // Stored without a NUL, this value still reads as "COM8".
    key.set(L"g no terminator", REG_SZ, unterminated.data(), unterminated.size() * sizeof(wchar_t));
    key.setString(L"h long", longName);  // longer than the first read buffer
    // U+00E9 comes back as the UTF-8 bytes C3 A9.
    key.setString(L"i unicode", L"COM\u00e9");
    key.set(L"j no data", REG_SZ, nullptr, 0);
    // longName is all ASCII, so narrowing each wchar_t to char gives its UTF-8 form.
    const std::string longUtf8(longName.begin(), longName.end());
    EXPECT_EQ(registryPortNames(key.path()),
              (Names{"COM1", "COM2", "COM8", longUtf8, "COM\xc3\xa9"}));
}

TEST(SerialComm, AbsentKeyGivesNoPorts) {
    // Both a missing key and a key below a missing one give an empty list rather than an error.
    EXPECT_EQ(registryPortNames(scratchPath(L"absent")), Names{});
    EXPECT_EQ(registryPortNames(scratchPath(L"absent") + L"\\SERIALCOMM"), Names{});
}

TEST(SerialComm, ReadsTheSystemsSerialCommKey) {
    // Whatever the system lists already stays; a port added there shows up, and goes again.
    const Names before = serialCommPortNames();
    // serialCommPortNames gives the same list that registryPortNames gives for kSerialComm.
    EXPECT_EQ(before, registryPortNames(kSerialComm));
    {
        // This key already exists, so created_ stays false and only the added value is deleted
        // when this scope ends.
        RegistryKey key(kSerialComm);
        ASSERT_KEY_WRITABLE(key);
        key.setString(L"\\Device\\QxBooterTest" + std::to_wstring(GetCurrentProcessId()),
                      L"COM199");
        const Names during = serialCommPortNames();
        // A count of exactly one and a size one larger show that the value was added once and
        // nothing else changed.
        EXPECT_EQ(std::count(during.begin(), during.end(), "COM199"), 1);
        EXPECT_EQ(during.size(), before.size() + 1);
    }
    // Once the destructor has removed the value, the list is back to what it was.
    EXPECT_EQ(serialCommPortNames(), before);
}

}  // namespace
}  // namespace qx
