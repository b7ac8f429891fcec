#include "link/SerialComm.h"

#include <windows.h>

#include <string_view>

namespace qx {

namespace {

// Longest value name the registry allows, with its terminating NUL.
constexpr DWORD kMaxValueNameChars = 16384;
// A port name is a few characters; data beyond this is not one and is skipped.
constexpr DWORD kMaxDataBytes = 64 * 1024;

class OpenKey {
  public:
    explicit OpenKey(HKEY key) : key_(key) {}
    ~OpenKey() { RegCloseKey(key_); }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY get() const { return key_; }

  private:
    HKEY key_;
};

std::string toUtf8(std::wstring_view text) {
    const int length = static_cast<int>(text.size());
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), bytes, nullptr, nullptr);
    return out;
}

}  // namespace

std::vector<std::string> registryPortNames(const std::wstring& keyPath) {
    std::vector<std::string> ports;
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS) {
        return ports;
    }
    const OpenKey key(handle);

    // The registry API itself, value by value: the value names ("\Device\Serial0") hold
    // backslashes, which path-based settings APIs take for key separators.
    std::vector<wchar_t> name(kMaxValueNameChars);
    std::vector<wchar_t> data(128);
    for (DWORD index = 0;;) {
        DWORD nameChars = kMaxValueNameChars;
        DWORD dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
        DWORD type = REG_NONE;
        const LONG result = RegEnumValueW(key.get(), index, name.data(), &nameChars, nullptr, &type,
                                          reinterpret_cast<BYTE*>(data.data()), &dataBytes);
        if (result == ERROR_MORE_DATA) {
            // dataBytes now holds the size needed; read the same value again.
            if (dataBytes > kMaxDataBytes) {
                ++index;
            } else {
                data.resize(dataBytes / sizeof(wchar_t) + 1);
            }
            continue;
        }
        if (result != ERROR_SUCCESS) {
            break;  // ERROR_NO_MORE_ITEMS, or the key went away while we read it
        }
        ++index;
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            continue;
        }
        // The stored data may or may not end in a NUL; the name ends at the first one.
        std::wstring_view text(data.data(), dataBytes / sizeof(wchar_t));
        text = text.substr(0, text.find(L'\0'));
        if (!text.empty()) {
            ports.push_back(toUtf8(text));
        }
    }
    return ports;
}

std::vector<std::string> serialCommPortNames() {
    return registryPortNames(L"HARDWARE\\DEVICEMAP\\SERIALCOMM");
}

}  // namespace qx
