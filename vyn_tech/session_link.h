// What a session window needs of its network half. The real one runs the
// relay connection on its own thread; tests script one.
#pragma once
#include <optional>
#include <string>

#include "base/json.h"

namespace vyn {

class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // UI thread, once: starts the connection, which sends first_msg first.
  virtual void start(const json& first_msg) = 0;
  // UI thread: one input message; dropped unless the session is live.
  virtual void send(const json& m) = 0;
  // UI thread: marks the session closed and closes the connection if open.
  virtual void close_connection() = 0;
  // UI thread, without waiting: the newest screen image not yet taken.
  virtual std::optional<std::string> take_latest() = 0;
  // UI thread, without waiting: the next queued status text.
  virtual std::optional<std::string> next_status() = 0;
  virtual bool closed() const = 0;
};

}  // namespace vyn
