// The walk that marks the agent's notification-area entries as promoted, over a
// small view of HKEY_USERS, so that it also runs natively against a fake.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace vyn_winsvc {

struct RegValue {
  enum Kind { text, dword, qword, other } kind = other;
  std::wstring str;       // REG_SZ / REG_EXPAND_SZ, as stored
  std::uint64_t num = 0;  // REG_DWORD / REG_QWORD
};

// HKEY_USERS as the promotion needs it. Every failure the system reports is an
// OsError; anything else thrown counts as unexpected.
class UsersHive {
 public:
  using Key = void*;
  virtual ~UsersHive() = default;
  virtual Key open(const std::wstring& path, bool writable) = 0;
  virtual void close(Key key) noexcept = 0;
  // Name of sub-key number index, or none once there is none to read.
  virtual std::optional<std::wstring> subkey(Key key, unsigned index) = 0;
  virtual RegValue query(Key key, const std::wstring& name) = 0;
  virtual void set_dword(Key key, const std::wstring& name, std::uint32_t value) = 0;
  virtual std::wstring lower(const std::wstring& s) = 0;
};

// What follows the last "\" or "/" of a path, after any drive prefix.
std::wstring path_file_name(const std::wstring& path);

void promote_entries(UsersHive& hive, const std::wstring& sid, const std::wstring& exe_name,
                     const std::function<void(const std::string&)>& log);

}  // namespace vyn_winsvc
