// Many sessions opened and closed in one process: threads, descriptors and
// memory come back to where they started.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/fixtures/relay_fixture.h"
#include "tests/support/test_time.h"
#include "vyn_tech/session_net.h"

using namespace vyn;
using namespace vyn::test;
using namespace std::chrono_literals;
using vyn::testing::scaled;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// 200 sessions make 8 rounds of 25 here, against 20 rounds of 50 without a sanitizer.
constexpr int default_sessions = 200, batch = 25;
constexpr bool measure_memory = false;  // the sanitizers keep freed memory on purpose
#else
constexpr int default_sessions = 1000, batch = 50;
constexpr bool measure_memory = true;
#endif
// VYN_STRESS_SESSIONS sets another number, for longer runs by hand.
const int sessions =
    std::getenv("VYN_STRESS_SESSIONS") ? std::atoi(std::getenv("VYN_STRESS_SESSIONS")) : default_sessions;

// Walking /proc/self/fd opens a descriptor of its own, which is counted too; it is there in both
// readings and so cancels out.
std::size_t count_dir(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The line reads like "VmRSS:   5120 kB": substr(6) drops the label, stol skips the blanks and
// stops before the unit, giving 5120. Without such a line the result is -1.
long rss_kib() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

struct Figures {
  std::size_t threads, fds;
  long rss;
};
Figures now() { return {count_dir("/proc/self/task"), count_dir("/proc/self/fd"), rss_kib()}; }

}  // namespace

TEST(SessionNetStress, SessionsOpenedAndClosedLeaveNothingBehind) {
  test_certs();
  RelayFixture relay;
  relay.set_default(
      Script{{Step::wait_for(1), Step::text(R"({"type":"waiting"})"), Step::binary(std::string(20000, 'j'))}});
  const json first = {{"type", "tech"}, {"action", "join"}, {"code", "1234567890"}};

  // Starts all n sessions before closing the first, so that their threads and sockets exist side
  // by side, then waits for each to end. The vector keeps every app and net alive until the lambda
  // returns.
  auto run_batch = [&](int n) {
    std::vector<std::pair<std::shared_ptr<AppLink>, std::shared_ptr<SessionNet>>> open;
    for (int i = 0; i < n; ++i) {
      auto app = std::make_shared<AppLink>("", AppLink::UiSteps{});
      auto net = std::make_shared<SessionNet>(app, relay.url());
      net->start(first);
      open.emplace_back(app, net);
    }
    for (auto& [app, net] : open) {
      const auto limit = std::chrono::steady_clock::now() + scaled(20s);
      bool waiting = false;
      while (!waiting && std::chrono::steady_clock::now() < limit) {
        while (auto s = net->next_status()) waiting = waiting || *s == "Waiting for the customer to click Allow…";
        if (!waiting) std::this_thread::sleep_for(1ms);
      }
      ASSERT_TRUE(waiting);
      net->close_connection();
    }
    for (auto& [app, net] : open) {
      // The closure posted when a session ends is the sign waited for; the thread itself may still
      // be returning.
      const auto limit = std::chrono::steady_clock::now() + scaled(20s);
      while (!app->take() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
    }
  };

  run_batch(batch);  // warm up: the fixture's own buffers and OpenSSL's tables
  // Threads of the warm-up still counted here would raise the baseline and hide as many leaked
  // ones later.
  std::this_thread::sleep_for(200ms);
  const Figures before = now();
  const auto t0 = std::chrono::steady_clock::now();
  // Whole rounds only: the count has to be a multiple of batch for the connection total at the end
  // to match.
  for (int done = 0; done < sessions; done += batch) run_batch(batch);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  Figures after = now();
  const auto settle = std::chrono::steady_clock::now() + scaled(10s);  // the last threads are returning
  // Memory is left out of the wait, since an allocator need not hand freed pages back.
  while ((after.threads > before.threads || after.fds > before.fds) && std::chrono::steady_clock::now() < settle) {
    std::this_thread::sleep_for(10ms);
    after = now();
  }
  std::printf("%d sessions in %.1f s; threads %zu -> %zu; open fds %zu -> %zu; RSS %ld KiB -> %ld KiB\n", sessions,
              secs, before.threads, after.threads, before.fds, after.fds, before.rss, after.rss);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.fds, before.fds);
  if (measure_memory) {
    // 20 MiB over 1000 sessions allows about 20 KiB for each.
    EXPECT_LT(after.rss - before.rss, 20 * 1024);
  }
  // The warm-up round counts as well: 1000 + 50 = 1050 connections.
  EXPECT_EQ(relay.connections(), static_cast<std::size_t>(sessions + batch));
}
