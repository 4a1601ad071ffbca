// The agent service for real under Wine: registered with sc, started, kept
// supervising a real agent process, stopped. Wine has one console session (1),
// so session changes and "nobody at the console" are covered by the native tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "vyn_winsvc/agent_service.h"
#include "win_test_util.h"

using namespace vyn_winsvc;
using namespace vyn_winsvc::test;
using namespace std::chrono_literals;

namespace {

const wchar_t KEY[] = L"SOFTWARE\\Quillmoren\\VYN";

struct Line {
  unsigned long long tick;
  std::string text;
};

std::wstring fresh_dir(const std::wstring& name) {
  wchar_t tmp[MAX_PATH];
  GetTempPathW(MAX_PATH, tmp);
  std::wstring dir = std::wstring(tmp) + name + L"-" + std::to_wstring(GetCurrentProcessId());
  CreateDirectoryW(dir.c_str(), nullptr);
  return dir;
}

std::wstring install_copy(const std::wstring& dir) {
  CreateDirectoryW(dir.c_str(), nullptr);
  std::wstring exe = dir + L"\\winsvc_test_service.exe";
  EXPECT_TRUE(CopyFileW((exe_dir() + L"\\winsvc_test_service.exe").c_str(), exe.c_str(), FALSE));
  return exe;
}

void set_current_exe(const std::wstring& path, DWORD type = REG_SZ) {
  Owned<HKEY, &RegCloseKey> key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, KEY, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, key.put(),
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key.get(), L"CurrentExe", 0, type, reinterpret_cast<const BYTE*>(path.c_str()),
                           static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

void remove_key() { RegDeleteKeyExW(HKEY_LOCAL_MACHINE, KEY, KEY_WOW64_64KEY, 0); }

DWORD service_state() {
  Owned<SC_HANDLE, &CloseServiceHandle> scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm) return 0;
  Owned<SC_HANDLE, &CloseServiceHandle> svc(OpenServiceW(scm.get(), SERVICE_NAME, SERVICE_QUERY_STATUS));
  SERVICE_STATUS st{};
  if (!svc || !QueryServiceStatus(svc.get(), &st)) return 0;
  return st.dwCurrentState;
}

class AgentService : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fresh_dir(L"vynsvc");
    svc_exe_ = install_copy(dir_ + L"\\svc");
    newest_exe_ = install_copy(dir_ + L"\\newest");
    log_ = dir_ + L"\\svc\\service.log";
    remove_key();
    run(L"sc delete QMRNVYNAgent");
  }
  void TearDown() override {
    if (service_state() != SERVICE_STOPPED && service_state() != 0) {
      run(L"sc stop QMRNVYNAgent");
      wait_until([] { return service_state() == SERVICE_STOPPED; }, 20s);
    }
    run(L"sc delete QMRNVYNAgent");
    remove_key();
  }

  std::vector<Line> lines() const {
    std::vector<Line> out;
    std::istringstream in(read_text(log_));
    std::string l;
    while (std::getline(in, l)) {
      auto sp = l.find(' ');
      if (sp == std::string::npos) continue;
      out.push_back({std::stoull(l.substr(0, sp)), l.substr(sp + 1)});
    }
    return out;
  }
  std::vector<std::string> texts() const {
    std::vector<std::string> t;
    for (auto& l : lines()) t.push_back(l.text);
    return t;
  }
  // The starts logged so far: tick and pid.
  std::vector<std::pair<unsigned long long, DWORD>> starts() const {
    static const std::regex start_line(R"(Agent started in session 1 \(pid (\d+)\))");
    std::vector<std::pair<unsigned long long, DWORD>> out;
    for (auto& l : lines()) {
      std::smatch m;
      if (std::regex_match(l.text, m, start_line)) out.emplace_back(l.tick, std::stoul(m[1]));
    }
    return out;
  }
  // How often the service has asked whether the computer is enrolled: once
  // at the start of each cycle.
  size_t asked() const {
    const std::string a = read_text(dir_ + L"\\svc\\asked.log");
    return static_cast<size_t>(std::count(a.begin(), a.end(), '\n'));
  }
  // Waits until one whole cycle has run from now on.
  bool wait_cycle() const {
    const size_t n = asked();
    return wait_until([&] { return asked() >= n + 2; }, 10s);
  }
  // True when the process is still running after a whole cycle.
  bool stays_up_a_cycle(HANDLE h) const { return wait_cycle() && WaitForSingleObject(h, 0) == WAIT_TIMEOUT; }
  bool wait_starts(size_t n) {
    return wait_until([&] { return starts().size() >= n; }, 20s);
  }
  static std::string agent_report(const std::wstring& exe, DWORD pid) {
    return read_text(dir_of(exe) + L"\\agent-" + std::to_wstring(pid) + L".txt");
  }
  static std::string expected_report(const std::wstring& exe) {
    return "cmdline=\"" + narrow(exe) + "\" --agent --svc\ncwd=" + narrow(dir_of(exe)) + "\n";
  }
  static UniqueHandle open_agent(DWORD pid) {
    return UniqueHandle(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  }
  static DWORD exit_code_after_end(HANDLE h) {
    if (WaitForSingleObject(h, wait_ms(15s)) != WAIT_OBJECT_0) return 0xDEAD;
    DWORD code = 0xDEAD;
    GetExitCodeProcess(h, &code);
    return code;
  }

  std::wstring dir_, svc_exe_, newest_exe_, log_;
};

}  // namespace

TEST_F(AgentService, SupervisesARealAgentFromStartToStop) {
  write_text(dir_ + L"\\svc\\enrolled", "");
  ASSERT_EQ(run(L"sc create QMRNVYNAgent binPath= \"" + svc_exe_ + L"\""), 0);
  ASSERT_EQ(run(L"sc start QMRNVYNAgent"), 0);
  ASSERT_TRUE(wait_until([] { return service_state() == SERVICE_RUNNING; }, 20s)) << service_state();

  // Without CurrentExe the service starts its own executable, in its folder.
  ASSERT_TRUE(wait_starts(1)) << read_text(log_);
  auto s = starts();
  EXPECT_EQ(texts().front(), "Service started");
  EXPECT_TRUE(wait_until([&] { return !agent_report(svc_exe_, s[0].second).empty(); }, 10s));
  EXPECT_EQ(agent_report(svc_exe_, s[0].second), expected_report(svc_exe_));
  UniqueHandle first = open_agent(s[0].second);
  ASSERT_TRUE(first);
  EXPECT_TRUE(stays_up_a_cycle(first.get())) << "the agent stays up";

  // Enrolment withdrawn: the agent is ended with exit code 0, without a log line.
  size_t logged = lines().size();
  DeleteFileW((dir_ + L"\\svc\\enrolled").c_str());
  EXPECT_EQ(exit_code_after_end(first.get()), 0u);
  EXPECT_TRUE(wait_cycle());
  EXPECT_EQ(lines().size(), logged) << read_text(log_);
  EXPECT_EQ(starts().size(), 1u);

  // Restored: a new agent, now the newest installed one from CurrentExe.
  set_current_exe(newest_exe_);
  write_text(dir_ + L"\\svc\\enrolled", "");
  ASSERT_TRUE(wait_starts(2)) << read_text(log_);
  s = starts();
  EXPECT_TRUE(wait_until([&] { return !agent_report(newest_exe_, s[1].second).empty(); }, 10s));
  EXPECT_EQ(agent_report(newest_exe_, s[1].second), expected_report(newest_exe_));
  UniqueHandle second = open_agent(s[1].second);
  ASSERT_TRUE(second);
  EXPECT_TRUE(stays_up_a_cycle(second.get()));

  // Killed from outside: logged with its exit code and started again, no sooner
  // than 3 s after the last start.
  ASSERT_TRUE(TerminateProcess(second.get(), 7));
  ASSERT_TRUE(wait_starts(3)) << read_text(log_);
  s = starts();
  EXPECT_GE(s[2].first - s[1].first, 2900u);
  auto t = texts();
  EXPECT_EQ(t[t.size() - 2], "Agent stopped (exit 7) - starting it again");
  UniqueHandle third = open_agent(s[2].second);
  ASSERT_TRUE(third);

  // An agent that ends at once: the next start waits for the doubled back-off.
  write_text(dir_ + L"\\newest\\agent-exit", "4");
  ASSERT_TRUE(TerminateProcess(third.get(), 7));
  ASSERT_TRUE(wait_starts(4)) << read_text(log_);
  ASSERT_TRUE(wait_until(
      [&] {
        auto all = texts();
        return std::find(all.begin(), all.end(), "Agent stopped (exit 4) - starting it again") != all.end();
      },
      10s))
      << read_text(log_);
  DeleteFileW((dir_ + L"\\newest\\agent-exit").c_str());
  ASSERT_TRUE(wait_starts(5)) << read_text(log_);
  s = starts();
  EXPECT_GE(s[4].first - s[3].first, 5900u) << read_text(log_);
  UniqueHandle last = open_agent(s[4].second);
  ASSERT_TRUE(last);
  EXPECT_TRUE(stays_up_a_cycle(last.get()));

  // Stop: the agent is ended with exit code 0 and "Service stopped" comes last,
  // with no stop line for the agent.
  ASSERT_EQ(run(L"sc stop QMRNVYNAgent"), 0);
  ASSERT_TRUE(wait_until([] { return service_state() == SERVICE_STOPPED; }, 20s)) << service_state();
  EXPECT_EQ(exit_code_after_end(last.get()), 0u);
  t = texts();
  ASSERT_GE(t.size(), 2u);
  EXPECT_EQ(t.back(), "Service stopped");
  EXPECT_EQ(t[t.size() - 2], "Agent started in session 1 (pid " + std::to_string(s[4].second) + ")");
}

TEST_F(AgentService, WithoutCurrentExeAnUnquotedPathWithSpacesStillStartsTheServicesOwnExecutable) {
  // Registered unquoted, as sc stores it; the agent's command line quotes it.
  const std::wstring exe = install_copy(dir_ + L"\\svc with space");
  log_ = dir_of(exe) + L"\\service.log";
  write_text(dir_of(exe) + L"\\enrolled", "");
  ASSERT_EQ(run(L"sc create QMRNVYNAgent binPath= \"" + exe + L"\""), 0);
  ASSERT_EQ(run(L"sc start QMRNVYNAgent"), 0);
  ASSERT_TRUE(wait_starts(1)) << read_text(log_);
  const DWORD pid = starts()[0].second;
  EXPECT_TRUE(wait_until([&] { return !agent_report(exe, pid).empty(); }, 10s));
  EXPECT_EQ(agent_report(exe, pid), expected_report(exe));
  EXPECT_EQ(texts()[1], "Agent started in session 1 (pid " + std::to_string(pid) + ")") << read_text(log_);
}

TEST_F(AgentService, OwnExecutableIsFoundFromAnUnquotedCommandLineWithSpaces) {
  // As the service control manager starts a service registered unquoted:
  // the command line as it stands, whose first argument is only "...\\svc".
  const std::wstring exe = install_copy(dir_ + L"\\svc with space");
  const std::wstring out = dir_ + L"\\own-exe.txt";
  std::wstring cmd = exe + L" --own-exe \"" + out + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  UniqueHandle process(pi.hProcess), thread(pi.hThread);
  ASSERT_EQ(WaitForSingleObject(process.get(), wait_ms(30s)), WAIT_OBJECT_0);
  EXPECT_EQ(read_text(out), narrow(exe));
}

TEST_F(AgentService, OutsideTheServiceManagerTheHostingErrorReachesTheCaller) {
  EXPECT_EQ(run(L"\"" + svc_exe_ + L"\""), 2);
  std::string log = read_text(log_);
  EXPECT_NE(log.find("error: StartServiceCtrlDispatcherW failed: "), std::string::npos) << log;
}

TEST_F(AgentService, RegistryExeNeedsAnExistingFile) {
  EXPECT_EQ(_registry_exe(), std::nullopt) << "no key";
  const std::pair<std::wstring, bool> cases[] = {
      {newest_exe_, true},
      {dir_ + L"\\newest", false},               // a folder
      {dir_ + L"\\newest\\missing.exe", false},  // no such file
      {L"", false},
  };
  for (auto& [path, found] : cases) {
    set_current_exe(path);
    EXPECT_EQ(_registry_exe(), found ? std::optional<std::wstring>(path) : std::nullopt) << narrow(path);
  }
  set_current_exe(newest_exe_, REG_EXPAND_SZ);
  EXPECT_EQ(_registry_exe(), newest_exe_);
  set_current_exe(L"%SystemRoot%\\notepad.exe", REG_EXPAND_SZ);
  EXPECT_EQ(_registry_exe(), std::nullopt) << "references are not expanded";
}
