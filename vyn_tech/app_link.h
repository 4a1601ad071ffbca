// The road from other threads to the main window: the UI queue, and a copy of
// the identity that request envelopes carry, which the UI thread keeps current
// so that workers never read a widget or wait for the UI thread. No toolkit:
// workers, session network threads and tests hold it without a window.
#pragma once
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace vyn {

// Runs fn on a new detached thread that never holds up the end of the
// process; a failure that escapes fn ends only that thread.
void bg(std::function<void()> fn);

class AppLink {
 public:
  // What need_key and refresh_later come to on the UI thread; an empty step does nothing.
  struct UiSteps {
    std::function<void()> need_key;
    std::function<void()> refresh_later;
  };
  AppLink(std::string relay_url, UiSteps ui);

  // Any thread: fn runs later on the UI thread, in posting order.
  void post(std::function<void()> fn);
  // Any thread: the computers list is to be reloaded (1.5 s after the drain that runs this).
  void refresh_later();
  // Any thread: the relay now demands the owner's second factor.
  void need_key();
  // Any thread: the request envelope (type, token, name, action, grant, extras).
  json tech_msg(std::string_view action, const json& extra = json::object()) const;
  // Any thread: where every relay connection goes.
  const std::string& relay_url() const { return relay_url_; }

  // UI thread only: the identity that envelopes carry, and the drain.
  void set_token(std::string token);
  void set_grant(std::string grant);
  void set_name(std::string name_field);
  std::optional<std::function<void()>> take();
  void clear();

 private:
  const std::string relay_url_;
  const UiSteps ui_;
  mutable std::mutex m_;
  std::deque<std::function<void()>> q_;
  std::string token_, grant_, name_;
};

}  // namespace vyn
