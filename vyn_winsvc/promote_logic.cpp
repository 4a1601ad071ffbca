/*
 * Sets IsPromoted on those of one user's NotifyIconSettings entries whose executable has the
 * wanted file name. promote_entries lists the sub-keys under a read-only root and gives each full
 * path to promote_entry, which opens that entry for writing. An OsError from one entry skips that
 * entry alone; an error outside the inner guards ends the walk and is logged.
 */
#include "vyn_winsvc/promote_logic.h"

#include <exception>

#include "vyn_winsvc/os_error.h"

namespace vyn_winsvc {

namespace {

// Closes the key on early returns and exceptions too. When open throws, no object exists and
// nothing is closed. Copying is off because two owners would close one key twice.
class OpenKey {
 public:
  OpenKey(UsersHive& hive, const std::wstring& path, bool writable) : hive_(hive), key_(hive.open(path, writable)) {}
  ~OpenKey() { hive_.close(key_); }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  UsersHive::Key get() const { return key_; }

 private:
  UsersHive& hive_;
  UsersHive::Key key_;
};

void promote_entry(UsersHive& hive, const std::wstring& path, const std::wstring& exe_lower) {
  OpenKey entry(hive, path, true);
  const RegValue exe = hive.query(entry.get(), L"ExecutablePath");
  if (exe.kind != RegValue::text) return;
  if (hive.lower(path_file_name(exe.str)) != exe_lower) return;
  // Stays empty when IsPromoted is missing or unreadable, which leads to the write below, not to a
  // skip.
  std::optional<RegValue> promoted;
  try {
    promoted = hive.query(entry.get(), L"IsPromoted");
  } catch (const OsError&) {
  }
  // The shell reads a DWORD: any other form of 1 is replaced.
  if (promoted && promoted->kind == RegValue::dword && promoted->num == 1) return;
  hive.set_dword(entry.get(), L"IsPromoted", 1);
}

}  // namespace

std::wstring path_file_name(const std::wstring& path) {
  std::wstring rest = path;
  // Without this cut, "C:agent.exe" would come back whole, as it has no separator.
  if (rest.size() >= 2 && rest[1] == L':') rest.erase(0, 2);
  const auto cut = rest.find_last_of(L"\\/");
  return cut == std::wstring::npos ? rest : rest.substr(cut + 1);
}

void promote_entries(UsersHive& hive, const std::wstring& sid, const std::wstring& exe_name,
                     const std::function<void(const std::string&)>& log) {
  try {
    if (sid.empty()) return;
    const std::wstring settings = sid + L"\\Control Panel\\NotifyIconSettings";
    std::optional<OpenKey> root;
    try {
      root.emplace(hive, settings, false);
    } catch (const OsError&) {
      return;
    }
    const std::wstring exe_lower = hive.lower(exe_name);
    for (unsigned i = 0;; ++i) {
      std::optional<std::wstring> name;
      try {
        name = hive.subkey(root->get(), i);
      } catch (const OsError&) {
      }
      if (!name) break;
      try {
        promote_entry(hive, settings + L"\\" + *name, exe_lower);
      } catch (const OsError&) {
        // This entry only: the walk goes on.
      }
    }
  } catch (const std::exception& e) {
    if (log) log(std::string("Tray icon promote: ") + e.what());
  } catch (...) {
    if (log) log("Tray icon promote: unknown error");
  }
}

}  // namespace vyn_winsvc
