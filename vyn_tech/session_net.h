// The network half of a session window: the connection's own thread and event
// loop, the relay's events and screen images, and the input going back.
#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "vyn_tech/app_link.h"
#include "vyn_tech/session_link.h"

namespace vyn {

namespace ws {
class Client;
}

struct SessionTiming {
  // A keep-alive ping every 20 s; the connection fails when nothing answers
  // within 20 s of one. The stream pings at half its idle limit, hence 40.
  std::chrono::milliseconds idle{40000};
  std::chrono::milliseconds open{10000};
  std::chrono::milliseconds close{10000};
  // The largest screen image (or any message) taken; a bigger one fails the
  // connection with 1009. Tests lower it so that a small image is too big.
  std::size_t max_message = 33554432;
};

// Held by shared_ptr by the window and by the network thread, so it lives for
// as long as either needs it.
class SessionNet : public SessionLink, public std::enable_shared_from_this<SessionNet> {
 public:
  using Timing = SessionTiming;

  SessionNet(std::shared_ptr<AppLink> app, std::string relay_url, Timing timing = {});
  ~SessionNet() override;

  // The detached network thread, running net_main(first_msg) on its own loop.
  void start(const json& first_msg) override;

  // UI thread. One input message; dropped unless the session is live.
  void send(const json& m) override;
  // UI thread. Closes the connection, now or as soon as it opens.
  void close_connection() override;

  // For the window's poll.
  std::optional<std::string> take_latest() override;  // the newest image, emptying the slot
  std::optional<std::string> next_status() override;  // the next status text, without waiting
  bool closed() const override { return closed_; }
  bool live() const { return live_; }

 private:
  struct Loop;
  void net_main(const json& first);
  void read_next();
  void on_text(const std::string& text);
  void status(std::string text);

  std::shared_ptr<AppLink> app_;
  std::string url_;
  Timing timing_;
  std::unique_ptr<Loop> loop_;  // made with the object, so a task posted late only queues

  std::mutex lock_;
  std::optional<std::string> latest_;
  std::mutex q_m_;
  std::deque<std::string> ui_q_;

  std::atomic<bool> loop_set_{false};
  std::atomic<ws::Client*> ws_{nullptr};
  std::atomic<bool> live_{false};
  std::atomic<bool> closed_{false};

  std::string end_msg_;  // network thread only
};

}  // namespace vyn
