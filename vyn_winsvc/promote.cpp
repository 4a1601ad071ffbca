/*
 * Puts the real registry behind the promotion walk. promote_tray_icon looks up the console user's
 * SID, and promote_tray_icon_for hands it with a RealUsersHive to promote_entries, which calls
 * back into the hive for each key. The hive keeps no state of its own, and the walk closes the
 * keys it opens.
 */
#include "vyn_winsvc/promote.h"

#include <windows.h>

#include <cstring>
#include <vector>

#include "vyn_winsvc/os_error.h"
#include "vyn_winsvc/promote_logic.h"
#include "vyn_winsvc/session.h"
#include "vyn_winsvc/win_error.h"

namespace vyn_winsvc {

namespace {

// Borrows WinError's text but throws OsError, the type the portable walk catches by name. Registry
// functions return their status instead of setting the thread's last error, so it has to be passed
// in.
[[noreturn]] void fail(const char* call, LSTATUS status) {
  const auto code = static_cast<DWORD>(status);
  throw OsError(code, WinError(call, code).what());
}

// HKEY_USERS through the registry API, with no 32/64-bit view asked for.
struct RealUsersHive final : UsersHive {
  Key open(const std::wstring& path, bool writable) override {
    HKEY key = nullptr;
    // KEY_READ already covers listing sub-keys and reading values, so a key that is only walked is
    // opened without the right to write.
    const REGSAM access = writable ? KEY_READ | KEY_SET_VALUE : KEY_READ;
    if (LSTATUS s = RegOpenKeyExW(HKEY_USERS, path.c_str(), 0, access, &key)) fail("RegOpenKeyExW", s);
    return key;
  }
  void close(Key key) noexcept override { RegCloseKey(static_cast<HKEY>(key)); }

  std::optional<std::wstring> subkey(Key key, unsigned index) override {
    wchar_t name[256];  // the longest key name is 255 characters
    // Goes in as the buffer size, terminator included, and comes back as the length without it.
    DWORD len = static_cast<DWORD>(std::size(name));
    if (RegEnumKeyExW(static_cast<HKEY>(key), index, name, &len, nullptr, nullptr, nullptr, nullptr))
      return std::nullopt;
    return std::wstring(name, len);
  }

  RegValue query(Key key, const std::wstring& name) override {
    std::vector<BYTE> data(256);
    DWORD type = 0;
    for (;;) {
      // Reset on each pass, since the call overwrites it with the value's byte count. A 600-byte
      // value fails the first pass, the buffer grows to 602 bytes and the second pass reads it.
      DWORD size = static_cast<DWORD>(data.size());
      LSTATUS s = RegQueryValueExW(static_cast<HKEY>(key), name.c_str(), nullptr, &type, data.data(), &size);
      if (s == ERROR_MORE_DATA) {
        data.resize(size + sizeof(wchar_t));
        continue;
      }
      if (s) fail("RegQueryValueExW", s);
      data.resize(size);
      break;
    }
    RegValue v;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
      v.kind = RegValue::text;
      // The registry counts bytes: 14 bytes make 7 characters.
      v.str.assign(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
      // Stored text may or may not end in its terminator.
      if (const auto end = v.str.find(L'\0'); end != std::wstring::npos) v.str.resize(end);
    } else if ((type == REG_DWORD && data.size() == 4) || (type == REG_QWORD && data.size() == 8)) {
      v.kind = type == REG_DWORD ? RegValue::dword : RegValue::qword;
      // Zeroed first, so that a 4-byte value fills the low half and the high half stays 0.
      std::uint64_t n = 0;
      std::memcpy(&n, data.data(), data.size());
      v.num = n;
    }
    return v;
  }

  void set_dword(Key key, const std::wstring& name, std::uint32_t value) override {
    const DWORD d = value;
    if (LSTATUS s = RegSetValueExW(static_cast<HKEY>(key), name.c_str(), 0, REG_DWORD,
                                   reinterpret_cast<const BYTE*>(&d), sizeof d))
      fail("RegSetValueExW", s);
  }

  std::wstring lower(const std::wstring& s) override {
    if (s.empty()) return s;
    // Without an output buffer the call only measures. The length passed in leaves out the
    // terminator, so n does too.
    const int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.c_str(), static_cast<int>(s.size()), nullptr,
                                0, nullptr, nullptr, 0);
    if (n <= 0) fail("LCMapStringEx", static_cast<LSTATUS>(GetLastError()));
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, s.c_str(), static_cast<int>(s.size()), out.data(), n, nullptr,
                  nullptr, 0);
    return out;
  }
};

}  // namespace

void promote_tray_icon_for(const std::wstring& sid, const std::wstring& exe_name, const TextFn& log) {
  RealUsersHive hive;
  promote_entries(hive, sid, exe_name, log);
}

void promote_tray_icon(const std::wstring& exe_name, const TextFn& log) {
  const std::optional<std::wstring> sid = console_user_sid();
  if (!sid || sid->empty()) return;
  promote_tray_icon_for(*sid, exe_name, log);
}

}  // namespace vyn_winsvc
