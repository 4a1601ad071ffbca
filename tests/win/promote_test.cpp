// Promotion of notification-area entries in a real (Wine) registry, seeded
// with reg.exe the way an administrator would.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "vyn_winsvc/promote.h"
#include "vyn_winsvc/session.h"
#include "win_test_util.h"

using namespace vyn_winsvc;

namespace {

// The SID of this process's user: the hive that Wine's HKCU is.
std::wstring own_sid() {
  // Reads the user from the process token. An empty string means failure, which SetUp turns into a
  // failed assertion before any key is touched.
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // TOKEN_USER holds a pointer to a SID stored further on in this same buffer, so the buffer must
  // outlive the conversion to text.
  std::vector<BYTE> buf(512);
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &len);
  CloseHandle(token);
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::wstring sid = text ? text : L"";
  LocalFree(text);
  return sid;
}

// Runs reg.exe with its output discarded and gives its exit code: 0 for success, -1 when it could
// not be started.
int reg(const std::wstring& args) {
  // CreateProcessW may write into its command line, so it gets a buffer of its own.
  std::wstring cmd = L"reg.exe " + args;
  // The child can use the NUL handle only if the handle is inheritable and CreateProcessW is told
  // to inherit; both are set here.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE null = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = si.hStdError = null;
  PROCESS_INFORMATION pi{};
  const BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
  CloseHandle(null);
  if (!started) return -1;
  WaitForSingleObject(pi.hProcess, vyn_winsvc::test::wait_ms(std::chrono::seconds(30)));
  // No failure can pass for success: if the exit code can't be read, 1 stays, and a process still
  // running after the wait reports STILL_ACTIVE (259).
  DWORD rc = 1;
  GetExitCodeProcess(pi.hProcess, &rc);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(rc);
}

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

// Gives nullopt for a missing key and a missing value alike, and also for data over 1024 bytes,
// since the query then fails. The key path is relative to HKEY_USERS and so starts with a SID.
std::optional<Value> read(const std::wstring& key, const wchar_t* name) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_USERS, key.c_str(), 0, KEY_READ, &k)) return std::nullopt;
  Value v;
  v.data.resize(1024);
  DWORD size = 1024;
  const LSTATUS s = RegQueryValueExW(k, name, nullptr, &v.type, v.data.data(), &size);
  RegCloseKey(k);
  if (s) return std::nullopt;
  // The query has set size to the bytes stored, so a REG_DWORD leaves 4 and a REG_QWORD 8.
  v.data.resize(size);
  return v;
}

// Type and size are tested before the cast, so a REG_SZ "1" or a REG_QWORD 1 does not count.
bool is_dword_one(const std::optional<Value>& v) {
  return v && v->type == REG_DWORD && v->data.size() == 4 && *reinterpret_cast<const DWORD*>(v->data.data()) == 1;
}

struct Seed {
  const wchar_t* name;
  const wchar_t* path_type;  // null: no ExecutablePath
  const wchar_t* path;
  const wchar_t* promoted_type;  // null: no IsPromoted
  const wchar_t* promoted;
  bool promoted_after;  // IsPromoted is then the REG_DWORD 1; otherwise it is as seeded
};

// The first six entries must end up promoted: the file name alone decides, in either case of
// letters and in any folder. The last four must stay untouched: no path, another program, a path
// value that is not text, and a name that merely begins with vynagent.exe.
const Seed kSeeds[] = {
    {L"1001", L"REG_SZ", L"C:\\Program Files\\Quillmoren\\VYNAGENT.EXE", L"REG_DWORD", L"0", true},
    {L"1002", L"REG_SZ", L"D:\\old install\\VynAgent.exe", nullptr, nullptr, true},
    {L"1003", L"REG_SZ", L"C:\\Quillmoren\\vynagent.exe", L"REG_SZ", L"1", true},
    {L"1004", L"REG_EXPAND_SZ", L"%ProgramFiles%\\Quillmoren\\vynagent.exe", L"REG_DWORD", L"0", true},
    {L"1005", L"REG_SZ", L"C:\\Quillmoren\\vynagent.exe", L"REG_DWORD", L"1", true},
    // The number 1, but not in the DWORD that the shell reads.
    {L"1010", L"REG_SZ", L"C:\\Quillmoren\\vynagent.exe", L"REG_QWORD", L"1", true},
    {L"1006", nullptr, nullptr, L"REG_DWORD", L"0", false},
    {L"1007", L"REG_SZ", L"C:\\Quillmoren\\other.exe", L"REG_DWORD", L"0", false},
    {L"1008", L"REG_DWORD", L"7", L"REG_DWORD", L"0", false},
    {L"1009", L"REG_SZ", L"C:\\Quillmoren\\vynagent.exe.old", nullptr, nullptr, false},
};

// Seeds the registry afresh for each test. The order of the members matters: root is built from
// sid, which must be initialised first.
struct PromoteWine : ::testing::Test {
  std::wstring sid = own_sid();
  std::wstring root = sid + L"\\Control Panel\\NotifyIconSettings";

  void SetUp() override {
    ASSERT_FALSE(sid.empty());
    // The result is ignored because there may be no key to delete.
    reg(L"delete \"HKU\\" + root + L"\" /f");
    for (const Seed& s : kSeeds) {
      const std::wstring key = L"\"HKU\\" + root + L"\\" + s.name + L"\"";
      ASSERT_EQ(reg(L"add " + key + L" /f"), 0);
      if (s.path_type) {
        // The quotes keep a path with spaces in one argument. No command shell is involved, so
        // %ProgramFiles% reaches the registry unexpanded.
        ASSERT_EQ(reg(L"add " + key + L" /v ExecutablePath /t " + s.path_type + L" /d \"" + s.path + L"\" /f"), 0);
      }
      if (s.promoted_type) {
        ASSERT_EQ(reg(L"add " + key + L" /v IsPromoted /t " + s.promoted_type + L" /d " + s.promoted + L" /f"), 0);
      }
    }
  }
  void TearDown() override { reg(L"delete \"HKU\\" + root + L"\" /f"); }

  // A snapshot in the order of kSeeds, so that check_promoted can compare by index; nullopt marks
  // an entry without IsPromoted.
  std::vector<std::optional<Value>> seeded() {
    std::vector<std::optional<Value>> out;
    for (const Seed& s : kSeeds) out.push_back(read(root + L"\\" + s.name, L"IsPromoted"));
    return out;
  }

  void check_promoted(const std::vector<std::optional<Value>>& before) {
    for (std::size_t i = 0; i < std::size(kSeeds); ++i) {
      const Seed& s = kSeeds[i];
      const auto v = read(root + L"\\" + s.name, L"IsPromoted");
      if (s.promoted_after) {
        EXPECT_TRUE(is_dword_one(v)) << "entry " << s.name;
      } else {
        // Absence has to be preserved too: 1009 starts without IsPromoted and must not gain one.
        // The assertion also guards the dereference of before[i] below.
        ASSERT_EQ(v.has_value(), before[i].has_value()) << "entry " << s.name;
        if (v) {
          EXPECT_EQ(v->type, before[i]->type) << "entry " << s.name;
          EXPECT_EQ(v->data, before[i]->data) << "entry " << s.name;
        }
      }
    }
  }
};

}  // namespace

TEST_F(PromoteWine, PromotesEveryMatchingEntryAndLeavesTheRest) {
  const auto before = seeded();
  // Confirms that the seed really is a REG_QWORD; had reg.exe stored a DWORD, entry 1010 would
  // pass without testing the conversion.
  const auto qword = read(root + L"\\1010", L"IsPromoted");
  ASSERT_TRUE(qword);
  EXPECT_EQ(qword->type, static_cast<DWORD>(REG_QWORD));
  std::vector<std::string> logs;
  promote_tray_icon_for(sid, L"vynagent.exe", [&](const std::string& l) { logs.push_back(l); });
  check_promoted(before);
  EXPECT_TRUE(logs.empty());
  // Shows that entry 1004 was matched through an expandable string and that promotion left the
  // type of its path alone.
  const auto path = read(root + L"\\1004", L"ExecutablePath");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->type, static_cast<DWORD>(REG_EXPAND_SZ));

  // Again, with the name in another case: the same end state, nothing logged.
  promote_tray_icon_for(sid, L"VYNAGENT.exe", [&](const std::string& l) { logs.push_back(l); });
  check_promoted(before);
  EXPECT_TRUE(logs.empty());
}

TEST_F(PromoteWine, ConsoleUserIsFoundThroughTheSessionFunctions) {
  // Wine's console session belongs to the prefix's one user.
  ASSERT_EQ(console_user_sid(), std::optional<std::wstring>(sid));
  std::vector<std::string> logs;
  const auto before = seeded();
  promote_tray_icon(L"vynagent.exe", [&](const std::string& l) { logs.push_back(l); });
  check_promoted(before);
  EXPECT_TRUE(logs.empty());
}

TEST_F(PromoteWine, UserWithoutSettingsKeyOrNoSidIsQuiet) {
  std::vector<std::string> logs;
  promote_tray_icon_for(L"S-1-5-21-9-9-9-9", L"vynagent.exe", [&](const std::string& l) { logs.push_back(l); });
  promote_tray_icon_for(L"", L"vynagent.exe", [&](const std::string& l) { logs.push_back(l); });
  EXPECT_TRUE(logs.empty());
  // Entry 1001 still holds its seeded 0, so neither call fell back to the current user's hive.
  EXPECT_FALSE(is_dword_one(read(root + L"\\1001", L"IsPromoted")));
}
