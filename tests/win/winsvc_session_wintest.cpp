// The session, process and desktop functions, run for real under Wine.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <thread>

#include "vyn_winsvc/session.h"
#include "win_test_util.h"

using namespace vyn_winsvc;
using namespace vyn_winsvc::test;
using namespace std::chrono_literals;

namespace {

// The value the next new handle gets. Wine hands out the lowest free slot and
// does not count handles (GetProcessHandleCount gives 0), so a leaked handle
// shows as a changed value here.
HANDLE next_handle() {
  HANDLE probe = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  CloseHandle(probe);
  return probe;
}

class Started : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    dir_ = std::wstring(tmp) + L"vyn session " + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter_++);
    CreateDirectoryW(dir_.c_str(), nullptr);
    report_ = dir_ + L"\\report.txt";
    DeleteFileW(report_.c_str());
  }
  std::wstring probe_cmd(int exit_code) const {
    return L"\"" + exe_dir() + L"\\winsvc_probe.exe\" \"" + report_ + L"\" " + std::to_wstring(exit_code);
  }
  std::string report() const { return read_text(report_); }

  std::wstring dir_, report_;
  static inline int counter_ = 0;
};

}  // namespace

TEST_F(Started, SystemInSessionRunsTheCommandInTheFolderWithTheTokensOwnEnvironment) {
  SetEnvironmentVariableW(L"VYN_PARENT_ONLY", L"1");
  auto [process, pid] = start_as_system_in_session(WTSGetActiveConsoleSessionId(), probe_cmd(42), dir_);
  SetEnvironmentVariableW(L"VYN_PARENT_ONLY", nullptr);
  ASSERT_TRUE(process);
  EXPECT_NE(pid, 0u);
  ASSERT_EQ(WaitForSingleObject(process.get(), wait_ms(15s)), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 42u);
  std::string r = report();
  EXPECT_NE(r.find("cmdline=" + narrow(probe_cmd(42)) + "\n"), std::string::npos) << r;
  EXPECT_NE(r.find("cwd=" + narrow(dir_) + "\n"), std::string::npos) << r;
  EXPECT_NE(r.find("parent_only=unset\n"), std::string::npos) << r;
  EXPECT_NE(r.find("session=" + std::to_string(WTSGetActiveConsoleSessionId()) + "\n"), std::string::npos) << r;
}

TEST_F(Started, SystemInSessionFailureRaisesNamingTheCallAndLeavesNoHandle) {
  HANDLE before = next_handle();
  try {
    start_as_system_in_session(1, L"\"" + dir_ + L"\\missing.exe\" --agent --svc", dir_);
    ADD_FAILURE() << "no error raised";
  } catch (const WinError& e) {
    EXPECT_NE(std::string(e.what()).find("CreateProcessAsUserW failed: "), std::string::npos) << e.what();
    EXPECT_NE(e.code(), 0u);
  }
  EXPECT_EQ(next_handle(), before);
}

TEST_F(Started, AFileThatIsNoProgramGivesTheSystemsTextWithoutInserts) {
  const std::wstring not_a_program = dir_ + L"\\notes.exe";
  write_text(not_a_program, "just text\r\n");
  try {
    start_as_system_in_session(WTSGetActiveConsoleSessionId(), L"\"" + not_a_program + L"\"", dir_);
    ADD_FAILURE() << "no error raised";
  } catch (const WinError& e) {
    EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
    EXPECT_EQ(std::string(e.what()).find('%'), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("CreateProcessAsUserW failed: ", 0), 0u) << e.what();
  }
  // Every system text, not only this one.
  const std::string bad_exe = WinError("X", ERROR_BAD_EXE_FORMAT).what();
  EXPECT_EQ(bad_exe.find('%'), std::string::npos) << bad_exe;
  EXPECT_NE(bad_exe.find(" (error 193)"), std::string::npos) << bad_exe;
}

TEST(HandleProbe, SeesALeakedHandle) {
  HANDLE before = next_handle();
  UniqueHandle leaked(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  EXPECT_NE(next_handle(), before);
  leaked.reset();
  EXPECT_EQ(next_handle(), before);
}

TEST_F(Started, ConsoleUserStartsTheCommandAndDoesNotWait) {
  HANDLE before = next_handle();
  ASSERT_TRUE(start_as_console_user(probe_cmd(0), dir_));
  EXPECT_EQ(next_handle(), before);
  ASSERT_TRUE(wait_until([&] { return exists(report_); }, 15s));
  std::string r = report();
  EXPECT_NE(r.find("cwd=" + narrow(dir_) + "\n"), std::string::npos) << r;
}

TEST_F(Started, ConsoleUserGivesFalseWhenTheProgramCannotStart) {
  HANDLE before = next_handle();
  EXPECT_FALSE(start_as_console_user(L"\"" + dir_ + L"\\missing.exe\"", dir_));
  EXPECT_EQ(next_handle(), before);
}

TEST(ConsoleUser, NameAndSidAreThoseOfTheUserWineRunsAs) {
  wchar_t name[256];
  DWORD len = 256;
  ASSERT_TRUE(GetUserNameW(name, &len));
  EXPECT_EQ(console_user_name(), std::wstring(name));

  UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size));
  LPWSTR own = nullptr;
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &own));
  std::wstring own_sid(own);
  LocalFree(own);

  HANDLE before = next_handle();
  std::optional<std::wstring> sid = console_user_sid();
  EXPECT_EQ(next_handle(), before);
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(*sid, own_sid);
  EXPECT_EQ(sid->rfind(L"S-1-5-", 0), 0u);
}

TEST(Desktop, DeskNameReadsTheNameAndGivesEmptyForABadHandle) {
  EXPECT_EQ(_desk_name(GetThreadDesktop(GetCurrentThreadId())), L"Default");
  EXPECT_EQ(_desk_name(nullptr), L"");
}

TEST(Desktop, FirstCallMovesTheThreadSecondOnTheSameDesktopDoesNot) {
  // Each thread has its own state, so run on fresh threads.
  for (int round = 0; round < 2; ++round) {
    std::thread([] {
      EXPECT_EQ(current_desktop(), L"Default");
      EXPECT_TRUE(follow_input_desktop());
      EXPECT_EQ(current_desktop(), L"Default");
      HDESK now = GetThreadDesktop(GetCurrentThreadId());
      EXPECT_EQ(_desk_name(now), L"Default");
      HANDLE before = next_handle();
      EXPECT_FALSE(follow_input_desktop());
      EXPECT_EQ(next_handle(), before) << "the second call closes the handle it opened";
      EXPECT_EQ(GetThreadDesktop(GetCurrentThreadId()), now);
      EXPECT_EQ(current_desktop(), L"Default");
    }).join();
  }
}
