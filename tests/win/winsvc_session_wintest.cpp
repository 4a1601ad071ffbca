// The session, process and desktop functions, run for real under Wine.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "handle_counts.h"
#include "vyn_winsvc/session.h"
#include "win_test_util.h"

using namespace vyn_winsvc;
using namespace vyn_winsvc::test;
using namespace std::chrono_literals;

namespace {

// Sits between the session functions and Windows: records what they ask and
// which handles they get and close, passes each call on, and makes the call
// named in `fail` fail as access denied instead.
struct Recorder : SessionCalls {
  // Compared with the name each override hands to failing(); left unset it matches none of them,
  // so every call goes through.
  std::string fail;
  std::vector<std::string> asked;  // every call, in order
  // As sets these compare without regard to order: opened == closed means each handle value
  // received was also given back.
  std::set<HANDLE> opened, closed;
  std::vector<HANDLE> closes;  // in order
  std::set<LPVOID> blocks, destroyed;
  // Here and in the structs below, the arguments are stored before the call is made, so they can
  // be checked even when it fails; the resulting handle is filled in only on success.
  struct {
    HANDLE process;
    DWORD access;
    HANDLE token;
  } own{};
  struct {
    HANDLE token;
    DWORD access;
    LPSECURITY_ATTRIBUTES attributes;
    SECURITY_IMPERSONATION_LEVEL level;
    TOKEN_TYPE type;
    HANDLE copy;
  } dup{};
  struct {
    HANDLE token;
    TOKEN_INFORMATION_CLASS info_class;
    DWORD value, size;
  } session{};
  struct {
    HANDLE token;
    BOOL inherit;
    LPVOID block;
  } env{};
  // The strings are copies, because the caller's buffers need not outlive the call. The pointers,
  // including the one inside startup, are for comparing only and must not be followed later.
  struct {
    HANDLE token;
    LPCWSTR application;
    std::wstring cmdline, cwd, desktop;
    LPSECURITY_ATTRIBUTES process_attributes, thread_attributes;
    BOOL inherit_handles;
    DWORD flags;
    LPVOID environment;
    STARTUPINFOW startup;
    PROCESS_INFORMATION info;
  } create{};
  HANDLE user_token = nullptr;

  // Constructing a Recorder puts it in the path of the session calls and destroying it takes it
  // out again, so keep one alive at a time and limit its scope to the calls under test.
  Recorder() { set_session_calls(this); }
  ~Recorder() override { set_session_calls(nullptr); }

  // Notes the call before deciding, so a call made to fail is itself the last one asked. Overrides
  // test this first and short-circuit, so Windows is not reached on a forced failure and the error
  // code set here is what the caller finds.
  bool failing(const char* call) {
    asked.push_back(call);
    if (fail != call) return false;
    SetLastError(ERROR_ACCESS_DENIED);
    return true;
  }
  // The calls asked before the first close: what a failure must end.
  std::vector<std::string> asked_before_closing() const {
    std::vector<std::string> out;
    // Clean-up calls are recorded in the same list, so the copy stops at the first of them:
    // OpenProcessToken, DuplicateTokenEx, CloseHandle, CloseHandle gives the first two.
    for (const auto& c : asked) {
      if (c == "CloseHandle" || c == "DestroyEnvironmentBlock") break;
      out.push_back(c);
    }
    return out;
  }

  BOOL OpenProcessToken(HANDLE process, DWORD access, PHANDLE token) override {
    own.process = process;
    own.access = access;
    if (failing("OpenProcessToken") || !SessionCalls::OpenProcessToken(process, access, token)) return FALSE;
    // Reached only on success: a failed call yields no handle, and counting one would make opened
    // differ from closed.
    opened.insert(own.token = *token);
    return TRUE;
  }
  BOOL DuplicateTokenEx(HANDLE token, DWORD access, LPSECURITY_ATTRIBUTES attributes,
                        SECURITY_IMPERSONATION_LEVEL level, TOKEN_TYPE type, PHANDLE copy) override {
    // Assigning the whole struct also clears the copy left from an earlier call.
    dup = {token, access, attributes, level, type, nullptr};
    if (failing("DuplicateTokenEx") || !SessionCalls::DuplicateTokenEx(token, access, attributes, level, type, copy))
      return FALSE;
    opened.insert(dup.copy = *copy);
    return TRUE;
  }
  BOOL SetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS info_class, LPVOID info, DWORD size) override {
    // The value is read only when the size says it is a DWORD; otherwise 0xBAD is stored, which
    // makes the comparison with the session id fail instead of reading a buffer of another size.
    session = {token, info_class, size == sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0xBAD, size};
    return !failing("SetTokenInformation") && SessionCalls::SetTokenInformation(token, info_class, info, size);
  }
  BOOL CreateEnvironmentBlock(LPVOID* block, HANDLE token, BOOL inherit) override {
    env = {token, inherit, nullptr};
    if (failing("CreateEnvironmentBlock") || !SessionCalls::CreateEnvironmentBlock(block, token, inherit)) return FALSE;
    blocks.insert(env.block = *block);
    return TRUE;
  }
  BOOL DestroyEnvironmentBlock(LPVOID block) override {
    // Recorded directly and not through failing(), so clean-up cannot be made to fail; the same
    // holds for CloseHandle.
    asked.push_back("DestroyEnvironmentBlock");
    destroyed.insert(block);
    return SessionCalls::DestroyEnvironmentBlock(block);
  }
  BOOL CreateProcessAsUserW(HANDLE token, LPCWSTR application, LPWSTR cmdline, LPSECURITY_ATTRIBUTES pa,
                            LPSECURITY_ATTRIBUTES ta, BOOL inherit, DWORD flags, LPVOID environment, LPCWSTR cwd,
                            LPSTARTUPINFOW startup, LPPROCESS_INFORMATION info) override {
    // Filled before the real call because Windows may write into the command line buffer. The
    // values follow the member order of the struct. Null strings are replaced, as a wstring cannot
    // be built from null, and "(none)" keeps a missing desktop apart from an empty name.
    create = {token,
              application,
              cmdline ? cmdline : L"",
              cwd ? cwd : L"",
              startup->lpDesktop ? startup->lpDesktop : L"(none)",
              pa,
              ta,
              inherit,
              flags,
              environment,
              *startup,
              {}};
    if (failing("CreateProcessAsUserW") ||
        !SessionCalls::CreateProcessAsUserW(token, application, cmdline, pa, ta, inherit, flags, environment, cwd,
                                            startup, info))
      return FALSE;
    // The process and the thread handle both belong to the caller from here on, so both count as
    // opened.
    create.info = *info;
    opened.insert(info->hProcess);
    opened.insert(info->hThread);
    return TRUE;
  }
  BOOL CloseHandle(HANDLE h) override {
    asked.push_back("CloseHandle");
    closed.insert(h);
    // Kept in order as well, since the sets cannot tell which handle was closed first.
    closes.push_back(h);
    return SessionCalls::CloseHandle(h);
  }
  BOOL WTSQueryUserToken(ULONG s, PHANDLE token) override {
    if (failing("WTSQueryUserToken") || !SessionCalls::WTSQueryUserToken(s, token)) return FALSE;
    opened.insert(user_token = *token);
    return TRUE;
  }
};

// A start description with nothing set but its size and desktop.
bool only_size_and_desktop(STARTUPINFOW si) {
  // The parameter is a copy, so the two expected fields can be checked or blanked here and the
  // rest compared with an all-zero structure. A single flag such as STARTF_USESHOWWINDOW is enough
  // to give false.
  if (si.cb != sizeof si) return false;
  si.cb = 0;
  si.lpDesktop = nullptr;
  const STARTUPINFOW zero{};
  return std::memcmp(&si, &zero, sizeof si) == 0;
}

// The runtime makes lock handles of its own at the first thrown error: let
// that happen before any test counts handles.
const bool runtime_warmed_up = [] {
  // Runs while this file's globals are initialised, so the handles made by the throw are already
  // part of the first "before" count.
  try {
    throw WinError("warm-up", ERROR_ACCESS_DENIED);
  } catch (const WinError&) {
  }
  return true;
}();

// Gives each test its own folder and report path. The folder name contains spaces, so the tests
// also show that quoting and the working directory survive them.
class Started : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    // GetTempPathW ends its result with a backslash, so the name is simply appended. With process
    // id 412 the first two tests get "vyn session 412-0" and "vyn session 412-1".
    dir_ = std::wstring(tmp) + L"vyn session " + std::to_wstring(GetCurrentProcessId()) + L"-" +
           std::to_wstring(counter_++);
    CreateDirectoryW(dir_.c_str(), nullptr);
    report_ = dir_ + L"\\report.txt";
    // A process id can come round again, and a report left in a folder of the same name would pass
    // for one from this test.
    DeleteFileW(report_.c_str());
  }
  std::wstring probe_cmd(int exit_code) const {
    // Both paths are quoted because of the spaces. The probe receives the report path as its first
    // argument and the exit code as its second, so probe_cmd(42) ends in "report.txt" 42.
    return L"\"" + exe_dir() + L"\\winsvc_probe.exe\" \"" + report_ + L"\" " + std::to_wstring(exit_code);
  }
  // Gives an empty string while there is no report. The probe writes to a temporary name and then
  // renames it, so a report that exists is complete.
  std::string report() const { return read_text(report_); }

  std::wstring dir_, report_;
  static inline int counter_ = 0;
};

}  // namespace

TEST_F(Started, SystemInSessionRunsTheCommandInTheFolderWithTheTokensOwnEnvironment) {
  // Set only in this process: a child that inherited our environment would report it as "set", one
  // with a block built from the token reports "unset".
  SetEnvironmentVariableW(L"VYN_PARENT_ONLY", L"1");
  auto [process, pid] = start_as_system_in_session(WTSGetActiveConsoleSessionId(), probe_cmd(42), dir_);
  // Removed before the first assertion, since a failing ASSERT leaves the test at once and later
  // tests would still see the variable.
  SetEnvironmentVariableW(L"VYN_PARENT_ONLY", nullptr);
  ASSERT_TRUE(process);
  EXPECT_NE(pid, 0u);
  // The probe moves its report into place before it exits, so after this wait the file can be read
  // without polling.
  ASSERT_EQ(WaitForSingleObject(process.get(), wait_ms(15s)), WAIT_OBJECT_0);
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(process.get(), &code));
  EXPECT_EQ(code, 42u);
  std::string r = report();
  // The probe echoes its raw command line, so this also proves that the quotes arrived unchanged.
  EXPECT_NE(r.find("cmdline=" + narrow(probe_cmd(42)) + "\n"), std::string::npos) << r;
  EXPECT_NE(r.find("cwd=" + narrow(dir_) + "\n"), std::string::npos) << r;
  EXPECT_NE(r.find("parent_only=unset\n"), std::string::npos) << r;
  EXPECT_NE(r.find("session=" + std::to_string(WTSGetActiveConsoleSessionId()) + "\n"), std::string::npos) << r;
}

TEST_F(Started, SystemInSessionAsksForAWindowlessGroupOnTheDefaultDesktopWithATokenMovedToTheSession) {
  // Taken before the Recorder exists and compared again after the inner scope, when the returned
  // process handle has been released too.
  const HandleCounts before = handle_counts();
  {
    Recorder r;
    const DWORD session = WTSGetActiveConsoleSessionId();
    auto [process, pid] = start_as_system_in_session(session, probe_cmd(0), dir_);
    ASSERT_TRUE(process);
    // GetCurrentProcess returns a constant pudo handle, so comparing by value works and nothing
    // needs closing.
    EXPECT_EQ(r.own.process, GetCurrentProcess());
    EXPECT_EQ(r.own.access, static_cast<DWORD>(MAXIMUM_ALLOWED));
    EXPECT_EQ(r.dup.token, r.own.token);
    EXPECT_EQ(r.dup.access, static_cast<DWORD>(MAXIMUM_ALLOWED));
    EXPECT_EQ(r.dup.attributes, nullptr);
    EXPECT_EQ(r.dup.level, SecurityImpersonation);
    EXPECT_EQ(r.dup.type, TokenPrimary);
    // The copy, not the process's own token, is moved and used.
    EXPECT_EQ(r.session.token, r.dup.copy);
    EXPECT_EQ(r.session.info_class, TokenSessionId);
    // Would be 0xBAD if the session id had been passed with any size but that of a DWORD.
    EXPECT_EQ(r.session.value, session);
    EXPECT_EQ(r.env.token, r.dup.copy);
    EXPECT_FALSE(r.env.inherit);
    EXPECT_EQ(r.create.token, r.dup.copy);
    EXPECT_EQ(r.create.application, nullptr);
    EXPECT_EQ(r.create.cmdline, probe_cmd(0));
    EXPECT_EQ(r.create.cwd, dir_);
    EXPECT_EQ(r.create.process_attributes, nullptr);
    EXPECT_EQ(r.create.thread_attributes, nullptr);
    EXPECT_FALSE(r.create.inherit_handles);
    EXPECT_EQ(r.create.flags,
              static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | CREATE_NO_WINDOW));
    // The block built from the token must be the one handed on; a null here would give the child
    // this process's environment.
    EXPECT_EQ(r.create.environment, r.env.block);
    EXPECT_EQ(r.create.desktop, L"winsta0\\default");
    EXPECT_TRUE(only_size_and_desktop(r.create.startup)) << "no show-window or other start field is set";
    // Everything it opened is closed but the process handle that it hands over.
    EXPECT_EQ(process.get(), r.create.info.hProcess);
    EXPECT_EQ(pid, r.create.info.dwProcessId);
    // The process handle is left out on purpose: closing it too would hand the caller a dead
    // handle.
    EXPECT_EQ(r.closed, (std::set<HANDLE>{r.own.token, r.dup.copy, r.create.info.hThread}));
    EXPECT_EQ(r.destroyed, r.blocks);
    EXPECT_EQ(r.blocks.size(), 1u);
    // Counts from the system back up the recorded calls: one process handle is still held, by this
    // test, and the thread handle is gone.
    EXPECT_EQ(handle_counts().of("Process"), before.of("Process") + 1);
    EXPECT_EQ(handle_counts().of("Thread"), before.of("Thread"));
    ASSERT_EQ(WaitForSingleObject(process.get(), wait_ms(15s)), WAIT_OBJECT_0);
  }
  EXPECT_EQ(handle_counts(), before);
}

TEST_F(Started, SystemInSessionEndsAtTheFirstFailingCallAndClosesWhatItOpened) {
  // Each round makes one later step fail, so the amount to clean up grows from nothing at
  // OpenProcessToken to two tokens and an environment block at CreateProcessAsUserW.
  for (const char* call : {"OpenProcessToken", "DuplicateTokenEx", "SetTokenInformation", "CreateEnvironmentBlock",
                           "CreateProcessAsUserW"}) {
    const HandleCounts before = handle_counts();
    {
      Recorder r;
      r.fail = call;
      try {
        start_as_system_in_session(WTSGetActiveConsoleSessionId(), probe_cmd(0), dir_);
        ADD_FAILURE() << call << ": no error raised";
      } catch (const WinError& e) {
        // rfind with position 0 can match only at the start, so the message must begin with the
        // name of the failing call.
        EXPECT_EQ(std::string(e.what()).rfind(std::string(call) + " failed: ", 0), 0u) << e.what();
        EXPECT_EQ(e.code(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
      }
      const auto asked = r.asked_before_closing();
      // Guards the back() below, which is undefined on an empty vector.
      ASSERT_FALSE(asked.empty());
      EXPECT_EQ(asked.back(), call) << "nothing is asked after the failing call";
      // When OpenProcessToken fails both sets are empty, and that is the right result: nothing may
      // be closed that was not opened.
      EXPECT_EQ(r.closed, r.opened) << call;
      EXPECT_EQ(r.destroyed, r.blocks) << call;
    }
    EXPECT_EQ(handle_counts(), before) << call;
  }
  // Holds for the last round too, because the Recorder refuses CreateProcessAsUserW without
  // passing it on.
  EXPECT_FALSE(exists(report_)) << "no process was started";
}

TEST_F(Started, ConsoleUserStartsWithTheUsersTokenAndClosesTheThreadThenTheProcess) {
  const HandleCounts before = handle_counts();
  {
    Recorder r;
    ASSERT_TRUE(start_as_console_user(probe_cmd(0), dir_));
    // Without this the token comparisons below could pass with null on both sides.
    ASSERT_NE(r.user_token, nullptr);
    EXPECT_EQ(r.env.token, r.user_token);
    EXPECT_FALSE(r.env.inherit);
    EXPECT_EQ(r.create.token, r.user_token);
    EXPECT_EQ(r.create.application, nullptr);
    EXPECT_EQ(r.create.cmdline, probe_cmd(0));
    EXPECT_EQ(r.create.cwd, dir_);
    EXPECT_FALSE(r.create.inherit_handles);
    // Unlike the start as system, no new process group and no hidden console are asked for.
    EXPECT_EQ(r.create.flags, static_cast<DWORD>(CREATE_UNICODE_ENVIRONMENT));
    EXPECT_EQ(r.create.environment, r.env.block);
    EXPECT_EQ(r.create.desktop, L"winsta0\\default");
    EXPECT_TRUE(only_size_and_desktop(r.create.startup));
    // Here the process handle is closed as well, since the function returns only a bool and hands
    // no handle over.
    EXPECT_EQ(r.closed, (std::set<HANDLE>{r.user_token, r.create.info.hProcess, r.create.info.hThread}));
    EXPECT_EQ(r.destroyed, r.blocks);
    // Both closed at once after the start, the thread's first.
    const auto at = [&](HANDLE h) { return std::find(r.closes.begin(), r.closes.end(), h) - r.closes.begin(); };
    EXPECT_EQ(at(r.create.info.hThread), 0);
    EXPECT_EQ(at(r.create.info.hProcess), 1);
  }
  EXPECT_EQ(handle_counts(), before);
  // The start does not wait for the probe, so its report has to be polled for.
  ASSERT_TRUE(wait_until([&] { return exists(report_); }, 15s));

  // The same failures that raise an error in the start as system give false here, with the same
  // duty to stop at once and release everything.
  for (const char* call : {"WTSQueryUserToken", "CreateEnvironmentBlock", "CreateProcessAsUserW"}) {
    Recorder r;
    r.fail = call;
    EXPECT_FALSE(start_as_console_user(probe_cmd(0), dir_)) << call;
    EXPECT_EQ(r.asked_before_closing().back(), call);
    EXPECT_EQ(r.closed, r.opened) << call;
    EXPECT_EQ(r.destroyed, r.blocks) << call;
  }
  EXPECT_EQ(handle_counts(), before);
}

TEST_F(Started, SystemInSessionFailureRaisesNamingTheCallAndLeavesNoHandle) {
  const HandleCounts before = handle_counts();
  try {
    // No Recorder here: the failure comes from Windows itself at the last step, when the tokens
    // and the environment block have already been made and must be released.
    start_as_system_in_session(1, L"\"" + dir_ + L"\\missing.exe\" --agent --svc", dir_);
    ADD_FAILURE() << "no error raised";
  } catch (const WinError& e) {
    EXPECT_NE(std::string(e.what()).find("CreateProcessAsUserW failed: "), std::string::npos) << e.what();
    // Only a nonzero code is required, which shows that clean-up did not wipe the error before it
    // was captured.
    EXPECT_NE(e.code(), 0u);
  }
  EXPECT_EQ(handle_counts(), before);
}

TEST_F(Started, AFileThatIsNoProgramGivesTheSystemsTextWithoutInserts) {
  const std::wstring not_a_program = dir_ + L"\\notes.exe";
  // The file exists but has no executable header, so the start fails with ERROR_BAD_EXE_FORMAT
  // (193) and not with a missing file. The system's text for that code holds the insert %1, which
  // must not reach the message.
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

TEST(HandleProbe, CountsProcessThreadAndTokenHandlesWhereverTheyLie) {
  const HandleCounts before = handle_counts();
  // The event checks need a probe that sees handles this test did not open itself; a count of 0
  // would mean it finds none.
  EXPECT_GT(before.of("Event"), 0) << before;
  // Opened before the others so that releasing it can leave a gap in front of them.
  UniqueHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  // OpenProcess and OpenThread give real handles even to ourselves; the pseudo handles of
  // GetCurrentProcess and GetCurrentThread take no slot and would not be counted.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
  UniqueHandle thread(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentThreadId()));
  UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  EXPECT_EQ(handle_counts().of("Event"), before.of("Event") + 1);
  event.reset();  // a free slot below the others does not hide them
  const HandleCounts held = handle_counts();
  EXPECT_NE(held, before);
  EXPECT_EQ(held.of("Process"), before.of("Process") + 1) << held;
  EXPECT_EQ(held.of("Thread"), before.of("Thread") + 1) << held;
  EXPECT_EQ(held.of("Token"), before.of("Token") + 1) << held;
  process.reset();
  thread.reset();
  token.reset();
  EXPECT_EQ(handle_counts(), before);
}

TEST_F(Started, ConsoleUserStartsTheCommandAndDoesNotWait) {
  const HandleCounts before = handle_counts();
  ASSERT_TRUE(start_as_console_user(probe_cmd(0), dir_));
  // Checked straight after the start, when the probe may still be running: none of its handles may
  // stay behind here.
  EXPECT_EQ(handle_counts(), before);
  ASSERT_TRUE(wait_until([&] { return exists(report_); }, 15s));
  std::string r = report();
  EXPECT_NE(r.find("cwd=" + narrow(dir_) + "\n"), std::string::npos) << r;
}

TEST_F(Started, ConsoleUserGivesFalseWhenTheProgramCannotStart) {
  const HandleCounts before = handle_counts();
  // A failed start is reported as false and must not throw; the user's token and environment block
  // are released all the same.
  EXPECT_FALSE(start_as_console_user(L"\"" + dir_ + L"\\missing.exe\"", dir_));
  EXPECT_EQ(handle_counts(), before);
}

TEST(ConsoleUser, NameAndSidAreThoseOfTheUserWineRunsAs) {
  wchar_t name[256];
  // Goes in as the buffer size in characters and comes back as the length used.
  DWORD len = 256;
  ASSERT_TRUE(GetUserNameW(name, &len));
  EXPECT_EQ(console_user_name(), std::wstring(name));

  UniqueHandle token;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()));
  DWORD size = 0;
  // With no buffer this call fails as intended and only reports the size needed; the second call
  // fills the buffer.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buf(size);
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenUser, buf.data(), size, &size));
  LPWSTR own = nullptr;
  // The SID lies inside buf, so buf must live until the conversion is done. The string is
  // allocated by Windows and is freed with LocalFree once copied.
  ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &own));
  std::wstring own_sid(own);
  LocalFree(own);

  // Our own token is still open and is counted on both sides, so only handles left by
  // console_user_sid() would show.
  const HandleCounts before = handle_counts();
  std::optional<std::wstring> sid = console_user_sid();
  EXPECT_EQ(handle_counts(), before);
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(*sid, own_sid);
  EXPECT_EQ(sid->rfind(L"S-1-5-", 0), 0u);
}

TEST(Desktop, DeskNameReadsTheNameAndGivesEmptyForABadHandle) {
  // GetThreadDesktop lends its handle, so it must not be closed here.
  EXPECT_EQ(_desk_name(GetThreadDesktop(GetCurrentThreadId())), L"Default");
  EXPECT_EQ(_desk_name(nullptr), L"");
}

TEST(Desktop, FirstCallMovesTheThreadSecondOnTheSameDesktopDoesNot) {
  // Each thread has its own state, so run on fresh threads.
  for (int round = 0; round < 2; ++round) {
    // Joined before the next round starts. The second round shows that the first call on a new
    // thread moves it again, so the remembered desktop is not shared by the process.
    std::thread([] {
      EXPECT_EQ(current_desktop(), L"Default");
      // True although the name is "Default" before and after: the first call counts as a move
      // whatever the thread was on.
      EXPECT_TRUE(follow_input_desktop());
      EXPECT_EQ(current_desktop(), L"Default");
      HDESK now = GetThreadDesktop(GetCurrentThreadId());
      EXPECT_EQ(_desk_name(now), L"Default");
      // Counted after the first call, so that whatever handle the thread keeps from it is part of
      // the baseline.
      const HandleCounts before = handle_counts();
      EXPECT_FALSE(follow_input_desktop());
      EXPECT_EQ(handle_counts(), before) << "the second call closes the handle it opened";
      // The same handle value, not just the same name, shows that the thread was not moved again.
      EXPECT_EQ(GetThreadDesktop(GetCurrentThreadId()), now);
      EXPECT_EQ(current_desktop(), L"Default");
    }).join();
  }
}
