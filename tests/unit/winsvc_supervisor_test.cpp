// The agent supervisor against a fake of the Windows calls: every cycle is one
// 2000 ms wait on a fake tick clock, so no test sleeps.
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "vyn_winsvc/agent_service.h"
#include "vyn_winsvc/supervisor.h"

using namespace vyn_winsvc;

namespace {

// The tick count (ms since boot) when the service starts.
constexpr std::uint64_t T0 = 3'600'000;

// Runs the real AgentSupervisor against FakeOs, whose wait_stop drives everything: each call moves
// the clock on by 2000 ms, lets the test change the world through before_cycle, and then allows
// one supervisor cycle. Cycle n therefore runs 2n seconds after the start. Service ties the fake
// to a log and an enrolment flag, and the tests compare log lines and start times. A Proc is
// shared between its handle and the fake's list, so it can still be examined after the supervisor
// has let it go.
struct Proc {
  std::uint32_t pid = 0, session = 0;
  std::wstring cmdline, cwd;
  std::uint64_t started_at = 0;
  bool alive = true, handle_open = true, terminated = false;
  std::uint32_t code = 259;
};

class FakeOs : public SupervisorOs {
 public:
  // Called before cycle n (1-based) runs; the run ends after `cycles` cycles.
  std::function<void(int n)> before_cycle = [](int) {};
  int cycles = 10;
  std::uint64_t clock = T0;
  std::uint32_t session = 1;
  std::optional<std::wstring> registry = L"C:\\Program Files\\Quillmoren\\VYN\\vyn_agent.exe";
  std::wstring own = L"C:\\Svc\\vyn_service.exe";
  bool dies_at_once = false;
  std::uint32_t death_code = 1;
  // How many of the next starts throw. Such a start adds no Proc, so it uses up no pid.
  int failing_starts = 0;
  bool exit_code_fails = false;
  std::vector<std::shared_ptr<Proc>> procs;
  std::vector<std::wstring> events;
  int waits = 0;

  bool wait_stop(unsigned ms) override {
    EXPECT_EQ(ms, 2000u);
    // Checked at every wait: the supervisor must close the old process handle before or when it
    // takes a new one.
    EXPECT_LE(open_handles(), 1);
    if (waits == cycles) return true;
    clock += ms;
    // Runs after the clock has moved, so what a hook changes in cycle n takes effect at n times 2
    // s.
    before_cycle(++waits);
    return false;
  }
  void event_log_info(const std::wstring& text) override { events.push_back(text); }
  std::uint32_t console_session() override { return session; }
  std::optional<std::wstring> registry_exe() override { return registry; }
  std::wstring own_exe() override { return own; }
  StartedAgent start_in_session(std::uint32_t s, const std::wstring& cmdline, const std::wstring& cwd) override {
    if (failing_starts > 0) {
      --failing_starts;
      throw std::runtime_error("CreateProcessAsUserW failed: Access is denied (error 5)");
    }
    auto p = std::make_shared<Proc>();
    // Pids count up from 100 in order of starting, which is how the tests tell a restarted agent
    // from the first one.
    p->pid = 100 + static_cast<std::uint32_t>(procs.size());
    p->session = s;
    p->cmdline = cmdline;
    p->cwd = cwd;
    p->started_at = clock;
    // The agent is dead before its handle is returned, so no cycle can see it running and the
    // back-off is not reset.
    if (dies_at_once) {
      p->alive = false;
      p->code = death_code;
    }
    procs.push_back(p);
    return {std::make_unique<Handle>(*this, p), p->pid};
  }
  std::uint64_t tick_ms() override { return clock; }

  int open_handles() const {
    int n = 0;
    for (auto& p : procs) n += p->handle_open;
    return n;
  }
  // Ends the newest agent from outside with this exit code.
  void end_agent(std::uint32_t code) {
    procs.back()->alive = false;
    procs.back()->code = code;
  }
  std::vector<double> start_times() const {
    std::vector<double> t;
    // Seconds since T0, so this is meaningful only while a test leaves the clock's initial value
    // alone.
    for (auto& p : procs) t.push_back(static_cast<double>(p->started_at - T0) / 1000);
    return t;
  }

 private:
  struct Handle : AgentProcess {
    Handle(FakeOs& os, std::shared_ptr<Proc> p) : os(os), p(std::move(p)) {}
    ~Handle() override { p->handle_open = false; }
    bool running() override { return p->alive; }
    std::uint32_t exit_code() override {
      if (os.exit_code_fails) throw std::runtime_error("GetExitCodeProcess failed: The handle is invalid (error 6)");
      return p->code;
    }
    void terminate() noexcept override {
      // Ending a process that is already dead changes nothing, so terminated is true only for
      // agents the supervisor stopped itself, and a code set by end_agent survives.
      if (!p->alive) return;
      p->alive = false;
      p->terminated = true;
      p->code = 0;
    }
    FakeOs& os;
    std::shared_ptr<Proc> p;
  };
};

struct Service {
  FakeOs os;
  std::vector<std::string> log;
  bool enrolled = true;
  bool enrolled_throws = false;

  // Both callbacks look at this object when they are called, so a hook can change enrolled in the
  // middle of a run.
  std::vector<std::string> run() {
    AgentSupervisor sup(
        os, [this](const std::string& s) { log.push_back(s); },
        [this] {
          if (enrolled_throws) throw std::logic_error("enrolment store unreadable");
          return enrolled;
        });
    sup.run(SERVICE_DISPLAY);
    EXPECT_EQ(os.open_handles(), 0) << "every process handle is closed once the service stops";
    return log;
  }
};

std::string started(std::uint32_t session, std::uint32_t pid) {
  return "Agent started in session " + std::to_string(session) + " (pid " + std::to_string(pid) + ")";
}
std::string stopped(std::uint32_t code) {
  return "Agent stopped (exit " + std::to_string(code) + ") - starting it again";
}

}  // namespace

TEST(AgentSupervisor, EnrolledWithUserStartsTheNewestAgentAtOnceAndStopEndsIt) {
  Service r;
  r.os.cycles = 5;
  auto log = r.run();
  EXPECT_EQ(r.os.events, std::vector<std::wstring>{L"Quillmoren VYN Client Agent started"});
  EXPECT_EQ(log, (std::vector<std::string>{"Service started", started(1, 100), "Service stopped"}));
  ASSERT_EQ(r.os.procs.size(), 1u);
  const Proc& p = *r.os.procs[0];
  // The first cycle comes after the first wait, hence 2 s and not zero.
  EXPECT_EQ(p.started_at - T0, 2000u);
  EXPECT_EQ(p.cmdline, L"\"C:\\Program Files\\Quillmoren\\VYN\\vyn_agent.exe\" --agent --svc");
  EXPECT_EQ(p.cwd, L"C:\\Program Files\\Quillmoren\\VYN");
  EXPECT_EQ(p.session, 1u);
  EXPECT_TRUE(p.terminated);
  EXPECT_EQ(p.code, 0u);
}

TEST(AgentSupervisor, FirstStartIsNeverHeldBackWhateverTheTickCount) {
  // A service started with Windows runs its first cycle a few seconds after boot.
  for (std::uint64_t boot_tick : {0ull, 900ull, 2500ull, 4'000'000'000'000ull}) {
    Service r;
    // With a boot tick of 0 the first cycle runs at 2000 ms, less than the initial back-off of 3
    // s. A missing last start must therefore not be treated as a start at tick zero.
    r.os.clock = boot_tick;
    r.os.dies_at_once = true;
    r.os.cycles = 4;
    r.run();
    ASSERT_FALSE(r.os.procs.empty()) << boot_tick;
    EXPECT_EQ(r.os.procs[0]->started_at, boot_tick + 2000) << boot_tick;
    // The throttle then counts from that start: the next one 6 s later.
    ASSERT_EQ(r.os.procs.size(), 2u) << boot_tick;
    EXPECT_EQ(r.os.procs[1]->started_at, boot_tick + 8000) << boot_tick;
  }
}

TEST(AgentSupervisor, WithoutCurrentExeTheServiceExecutableIsStartedInItsFolder) {
  Service r;
  r.os.registry.reset();
  r.os.cycles = 1;
  r.run();
  ASSERT_EQ(r.os.procs.size(), 1u);
  EXPECT_EQ(r.os.procs[0]->cmdline, L"\"C:\\Svc\\vyn_service.exe\" --agent --svc");
  EXPECT_EQ(r.os.procs[0]->cwd, L"C:\\Svc");
}

TEST(AgentSupervisor, FolderOfAPath) {
  // A file directly under the drive keeps the separator, C:\agent.exe giving C:\, while deeper
  // folders lose theirs, doubled ones included. A bare file name has an empty folder.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\a\\b\\agent.exe", L"C:\\a\\b"}, {L"C:\\agent.exe", L"C:\\"}, {L"C:/a/agent.exe", L"C:/a"},
      {L"C:\\a\\\\agent.exe", L"C:\\a"},     {L"agent.exe", L""},         {L"\\a\\agent.exe", L"\\a"},
  };
  for (auto& [path, folder] : cases) EXPECT_EQ(folder_of(path), folder) << std::string(path.begin(), path.end());
}

TEST(AgentSupervisor, AgentDyingAtOnceIsRestartedAfter6_12_24_48ThenEvery60Seconds) {
  Service r;
  r.os.dies_at_once = true;
  r.os.cycles = 106;  // 212 s
  auto log = r.run();
  // The back-off begins at 3 and doubles with each start up to 60. The start at 2 s makes it 6, so
  // the next comes at 8, then 12 later at 20, 24 later at 44, 48 later at 92, and from there every
  // 60.
  EXPECT_EQ(r.os.start_times(), (std::vector<double>{2, 8, 20, 44, 92, 152, 212}));
  // One stop line for each end that a cycle noticed, each followed later by a start.
  int stops = 0, starts = 0;
  for (auto& l : log) {
    stops += l == stopped(1);
    starts += l.rfind("Agent started", 0) == 0;
  }
  // The seventh agent starts in the last cycle, so no later cycle is left to notice its end.
  EXPECT_EQ(stops, 6);
  EXPECT_EQ(starts, 7);
  EXPECT_EQ(log.back(), "Service stopped");
}

TEST(AgentSupervisor, AgentSeenAliveIsRestartedInTheCycleThatNoticesItsEnd) {
  Service r;
  r.os.cycles = 6;
  r.os.before_cycle = [&](int n) {
    if (n == 4) r.os.end_agent(5);  // ended from outside between cycles 3 and 4 (t=8)
  };
  auto log = r.run();
  EXPECT_EQ(log, (std::vector<std::string>{"Service started", started(1, 100), stopped(5), started(1, 101),
                                           "Service stopped"}));
  // The cycles at 4 s and 6 s saw the agent alive, so the restart is allowed in the very cycle at
  // 8 s that finds it dead.
  EXPECT_EQ(r.os.start_times(), (std::vector<double>{2, 8}));
  EXPECT_FALSE(r.os.procs[0]->terminated);
}

TEST(AgentSupervisor, BackoffReturnsTo3OnceACycleSeesTheAgentAlive) {
  Service r;
  r.os.dies_at_once = true;
  r.os.cycles = 7;
  r.os.before_cycle = [&](int n) {
    if (n == 4) r.os.dies_at_once = false;  // the start at 8 s stays up (back-off now 12)
    if (n == 6) r.os.end_agent(1);          // seen alive at 10 s, ended before 12 s
  };
  r.run();
  // Seen alive at 10 s, the agent brings the back-off from 12 down to 3, so a start at 12 s, 4 s
  // after the last, is allowed. Without the reset it would have waited until 20 s.
  EXPECT_EQ(r.os.start_times(), (std::vector<double>{2, 8, 12}));
}

TEST(AgentSupervisor, ExitCode3IsLoggedAndTheStartWaitsForTheNextCycle) {
  Service r;
  r.os.cycles = 6;
  r.os.before_cycle = [&](int n) {
    if (n == 4) r.os.end_agent(3);
  };
  auto log = r.run();
  EXPECT_EQ(log, (std::vector<std::string>{"Service started", started(1, 100), stopped(3), started(1, 101),
                                           "Service stopped"}));
  // The end is noticed at 8 s, but with exit code 3 the new agent starts one cycle later, at 10 s.
  // Any code is logged the same way; compare code 5 above, which restarts at 8 s.
  EXPECT_EQ(r.os.start_times(), (std::vector<double>{2, 10}));
}

TEST(AgentSupervisor, NoConsoleSessionLeavesTheAgentAloneUntilASessionIsBack) {
  Service r;
  r.os.cycles = 8;
  r.os.before_cycle = [&](int n) {
    if (n == 2) r.os.session = NO_CONSOLE_SESSION;
    if (n == 3) r.os.end_agent(7);  // ends while nobody is at the console
    if (n == 6) r.os.session = 1;
  };
  auto log = r.run();
  EXPECT_EQ(log, (std::vector<std::string>{"Service started", started(1, 100), stopped(7), started(1, 101),
                                           "Service stopped"}));
  // The agent is gone from 6 s on, but its successor has to wait for the session that returns in
  // cycle 6, at 12 s.
  EXPECT_EQ(r.os.start_times(), (std::vector<double>{2, 12}));
  EXPECT_FALSE(r.os.procs[0]->handle_open);
}

TEST(AgentSupervisor, NoConsoleSessionAtStartStartsNothing) {
  Service r;
  r.os.session = NO_CONSOLE_SESSION;
  r.os.cycles = 5;
  EXPECT_EQ(r.run(), (std::vector<std::string>{"Service started", "Service stopped"}));
  EXPECT_TRUE(r.os.procs.empty());
}

TEST(AgentSupervisor, FastUserSwitchingMovesTheAgentToTheNewSession) {
  Service r;
  r.os.cycles = 8;
  r.os.before_cycle = [&](int n) {
    if (n == 4) r.os.session = 2;  // 6 s after the start: the throttle allows
    if (n == 5) r.os.session = 3;  // 2 s after the move: held back until 6 s have passed
  };
  auto log = r.run();
  EXPECT_EQ(
      log, (std::vector<std::string>{
               "Service started", started(1, 100), "Console session changed 1 -> 2 - moving the agent", started(2, 101),
               "Console session changed 2 -> 3 - moving the agent", started(3, 102), "Service stopped"}));
  // The start at 8 s raises the back-off to 6, so the move noticed at 10 s can start its agent
  // only at 14 s. The change is still logged just once, although the wait spans several cycles.
  EXPECT_EQ(r.os.start_times(), (std::vector<double>{2, 8, 14}));
  for (int i : {0, 1}) {
    EXPECT_TRUE(r.os.procs[i]->terminated);
    EXPECT_EQ(r.os.procs[i]->code, 0u);
  }
  EXPECT_EQ(r.os.procs[2]->session, 3u);
}

TEST(AgentSupervisor, EnrolmentWithdrawnEndsTheAgentSilentlyAndRestoredStartsItAgain) {
  Service r;
  r.os.cycles = 8;
  r.os.before_cycle = [&](int n) {
    if (n == 3) r.enrolled = false;
    if (n == 6) r.enrolled = true;
  };
  auto log = r.run();
  // No line tells of the agent's end: a stop line belongs to an agent that ended by itself, not to
  // one the supervisor terminated.
  EXPECT_EQ(log, (std::vector<std::string>{"Service started", started(1, 100), started(1, 101), "Service stopped"}));
  EXPECT_TRUE(r.os.procs[0]->terminated);
  EXPECT_EQ(r.os.procs[0]->code, 0u);
  EXPECT_EQ(r.os.start_times(), (std::vector<double>{2, 12}));
}

TEST(AgentSupervisor, AStartThatKeepsFailingLogsOneLinePerCycleAndChangesNothing) {
  Service r;
  r.os.cycles = 5;
  r.os.failing_starts = 3;
  using S = std::tuple<int, std::optional<std::uint64_t>, bool>;
  std::vector<S> state;  // backoff, last start, child, before each cycle
  AgentSupervisor* sup_ptr = nullptr;
  r.os.before_cycle = [&](int) {
    state.emplace_back(sup_ptr->backoff(), sup_ptr->last_start(), sup_ptr->child().has_value());
  };
  // Built here and not through Service::run, because the hook reads the supervisor's own state.
  // sup_ptr must be set before run makes the first call to the hook.
  AgentSupervisor sup(
      r.os, [&](const std::string& s) { r.log.push_back(s); }, [] { return true; });
  sup_ptr = &sup;
  sup.run(SERVICE_DISPLAY);
  const std::string fail = "Service: runtime_error: CreateProcessAsUserW failed: Access is denied (error 5)";
  EXPECT_EQ(r.log, (std::vector<std::string>{"Service started", fail, fail, fail, started(1, 100), "Service stopped"}));
  // Cycles 1 to 3 fail and leave the back-off at 3 with no last start, so nothing delays the next
  // try. Cycle 4 succeeds at T0 + 8000, which shows only in the state taken before cycle 5.
  EXPECT_EQ(state, (std::vector<S>{{3, std::nullopt, false},
                                   {3, std::nullopt, false},
                                   {3, std::nullopt, false},
                                   {3, std::nullopt, false},
                                   {6, T0 + 8000, true}}));
}

TEST(AgentSupervisor, ErrorsInACycleAreLoggedWithTheirKindAndKeepTheAgent) {
  Service r;
  r.os.cycles = 5;
  r.os.before_cycle = [&](int n) {
    // Assigned in every cycle, so the enrolment check throws in cycle 2 alone.
    r.enrolled_throws = n == 2;
    if (n == 3) {
      r.os.end_agent(9);
      r.os.exit_code_fails = true;
    }
    if (n == 5) r.os.exit_code_fails = false;
  };
  auto log = r.run();
  const std::string bad_code = "Service: runtime_error: GetExitCodeProcess failed: The handle is invalid (error 6)";
  // In cycles 3 and 4 the exit code can't be read, so each logs an error and keeps the dead
  // agent's handle. Cycle 5 reads code 9 and only then logs the stop and starts a new agent.
  EXPECT_EQ(log, (std::vector<std::string>{"Service started", started(1, 100),
                                           "Service: logic_error: enrolment store unreadable", bad_code, bad_code,
                                           stopped(9), started(1, 101), "Service stopped"}));
  EXPECT_FALSE(r.os.procs[0]->terminated);
}
