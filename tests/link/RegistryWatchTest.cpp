/*
 * Tests RegistryWatch against the live registry. The first test changes a volatile scratch key
 * step by step, and after each change the watch's event must be signalled, rearm() must leave it
 * watching, registryPortNames must read the new list, and no second notice may follow. The second
 * test adds and removes one value in the system's own SERIALCOMM key and checks
 * serialCommPortNames against a snapshot taken before. Both tests need write access to
 * HKEY_LOCAL_MACHINE and skip without it.
 */
#include "link/RegistryWatch.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/SerialComm.h"

namespace qx {
namespace {

using Names = std::vector<std::string>;

// WaitForSingleObject counts in milliseconds, so each missing notice costs ten seconds.
constexpr DWORD kNoticeMs = 10000;  // only against a hang: the notice comes at once

// A volatile key below HKEY_LOCAL_MACHINE\HARDWARE for the test, removed with what it holds.
class ScratchKey {
  public:
    explicit ScratchKey(std::wstring path) : path_(std::move(path)) {}
    // RegDeleteTreeW takes subkeys and values with the key, so an assertion that fails midway
    // still leaves nothing behind; its result is ignored.
    ~ScratchKey() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, path_.c_str()); }
    ScratchKey(const ScratchKey&) = delete;
    ScratchKey& operator=(const ScratchKey&) = delete;

    const std::wstring& path() const { return path_; }
    // Empty `below` makes the scratch key itself, otherwise a subkey; the handle is closed at once
    // because only the key's existence matters. HARDWARE is volatile, and the registry refuses a
    // non-volatile key below a volatile one.
    LONG create(const std::wstring& below = {}) {
        const std::wstring path = below.empty() ? path_ : path_ + L"\\" + below;
        HKEY key = nullptr;
        const LONG result = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr,
                                            REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
        if (result == ERROR_SUCCESS) {
            RegCloseKey(key);
        }
        return result;
    }
    LONG set(const std::wstring& below, const std::wstring& name, const std::wstring& data) {
        // REG_SZ sizes are in bytes and include the terminating null: "COM12" is (5 + 1) * 2 = 12
        // bytes.
        return RegSetKeyValueW(HKEY_LOCAL_MACHINE, (path_ + L"\\" + below).c_str(), name.c_str(),
                               REG_SZ, data.c_str(),
                               static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
    LONG remove(const std::wstring& below, const std::wstring& name) {
        return RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, (path_ + L"\\" + below).c_str(),
                                  name.c_str());
    }
    LONG removeKey(const std::wstring& below) {
        // RegDeleteKeyW removes only a key without subkeys, which holds for SERIALCOMM here; its
        // values go with it.
        return RegDeleteKeyW(HKEY_LOCAL_MACHINE, (path_ + L"\\" + below).c_str());
    }

  private:
    std::wstring path_;
};

bool signalled(const RegistryWatch& watch, DWORD ms) {
    // A zero timeout only polls: it is true just when a notice is already pending.
    return WaitForSingleObject(watch.event(), ms) == WAIT_OBJECT_0;
}

// Each step makes one change, waits for its notice, re-arms and reads the list, as the
// program does; a step without a change must bring no notice.
TEST(RegistryWatch, EveryChangeOfTheKeyIsNoticedFromBeforeItExistsUntilItIsGone) {
    // The process id in the name gives each process its own scratch key.
    ScratchKey scratch(L"HARDWARE\\QxBooterTest-" + std::to_wstring(GetCurrentProcessId()) +
                       L"-watch");
    const LONG made = scratch.create();
    if (made == ERROR_ACCESS_DENIED) {
        GTEST_SKIP() << "no write access to HKEY_LOCAL_MACHINE (run as administrator or under "
                        "Wine)";
    }
    ASSERT_EQ(made, ERROR_SUCCESS);
    const std::wstring listed = scratch.path() + L"\\SERIALCOMM";

    RegistryWatch watch(listed);  // the key itself does not exist yet
    ASSERT_TRUE(watch.watching());
    // Before SERIALCOMM exists, the watch must already be armed and quiet, and the list must read
    // as empty.
    EXPECT_FALSE(signalled(watch, 0));
    EXPECT_EQ(registryPortNames(listed), Names{});

    struct Step {
        const char* what;
        LONG (*change)(ScratchKey&);
        Names after;
    };
    // The rename step expects the renamed value to keep its place ahead of COM12. The last step
    // removes the key itself, so the watch must survive the loss of what it watches.
    const std::vector<Step> steps = {
        {"the key is made", [](ScratchKey& k) { return k.create(L"SERIALCOMM"); }, {}},
        {"a port is added",
         [](ScratchKey& k) { return k.set(L"SERIALCOMM", L"\\Device\\Serial0", L"COM3"); },
         {"COM3"}},
        {"another port is added",
         [](ScratchKey& k) { return k.set(L"SERIALCOMM", L"\\Device\\VCP0", L"COM12"); },
         {"COM3", "COM12"}},
        {"a port is renamed",
         [](ScratchKey& k) { return k.set(L"SERIALCOMM", L"\\Device\\Serial0", L"COM4"); },
         {"COM4", "COM12"}},
        {"a port is removed",
         [](ScratchKey& k) { return k.remove(L"SERIALCOMM", L"\\Device\\Serial0"); },
         {"COM12"}},
        {"the last port is removed",
         [](ScratchKey& k) { return k.remove(L"SERIALCOMM", L"\\Device\\VCP0"); },
         {}},
        {"a port is added again",
         [](ScratchKey& k) { return k.set(L"SERIALCOMM", L"\\Device\\Serial1", L"COM5"); },
         {"COM5"}},
        {"the key goes, with the port it held",
         [](ScratchKey& k) { return k.removeKey(L"SERIALCOMM"); },
         {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_EQ(step.change(scratch), ERROR_SUCCESS);
        // The order follows the program: wait for the notice, rearm, then read the list. Reading
        // before rearming could miss a change made in between.
        ASSERT_TRUE(signalled(watch, kNoticeMs));
        watch.rearm();
        EXPECT_TRUE(watch.watching());
        EXPECT_EQ(registryPortNames(listed), step.after);
        EXPECT_FALSE(signalled(watch, 0)) << "a notice without a change";
    }
}

TEST(RegistryWatch, WatchesTheSystemsSerialCommKeyByDefault) {
    RegistryWatch watch;  // HARDWARE\DEVICEMAP always exists
    ASSERT_TRUE(watch.watching());
    ASSERT_NE(watch.event(), nullptr);
    // The snapshot lets the test hold whatever ports the machine really has.
    const Names before = serialCommPortNames();
    HKEY key = nullptr;
    const LONG made =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                        REG_OPTION_VOLATILE, KEY_WRITE, nullptr, &key, nullptr);
    if (made == ERROR_ACCESS_DENIED) {
        GTEST_SKIP() << "no write access to HKEY_LOCAL_MACHINE";
    }
    ASSERT_EQ(made, ERROR_SUCCESS);
    // Made just now, or there already: either way the notice must be for the value.
    signalled(watch, 0);
    watch.rearm();
    // The process id in the value name keeps it from clashing with another run's value.
    const std::wstring name = L"\\Device\\QxBooterWatch" + std::to_wstring(GetCurrentProcessId());
    const std::wstring data = L"COM198";
    ASSERT_EQ(
        RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                       static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t))),
        ERROR_SUCCESS);
    EXPECT_TRUE(signalled(watch, kNoticeMs));
    watch.rearm();
    const Names during = serialCommPortNames();
    // Exactly one more name than before: the added value and nothing else.
    EXPECT_EQ(during.size(), before.size() + 1);
    EXPECT_NE(std::find(during.begin(), during.end(), "COM198"), during.end());
    ASSERT_EQ(RegDeleteValueW(key, name.c_str()), ERROR_SUCCESS);
    RegCloseKey(key);
    // The watch is not rearmed after the previous notice, yet the deletion must still signal, and
    // the list must match the snapshot again.
    EXPECT_TRUE(signalled(watch, kNoticeMs));
    EXPECT_EQ(serialCommPortNames(), before);
}

}  // namespace
}  // namespace qx
