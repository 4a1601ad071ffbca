/*
 * Passes work and identity between threads under one mutex. Steps queued by post leave one at a
 * time through take, oldest first, while tech_msg copies token_, grant_ and name_ under the same
 * lock, so an envelope never holds a half-written value.
 */
#include "vyn_tech/app_link.h"

#include <thread>

#include "base/platform.h"
#include "base/text.h"

namespace vyn {

void bg(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // A worker that fails ends only its own thread.
    }
  }).detach();
}

AppLink::AppLink(std::string relay_url, UiSteps ui) : relay_url_(std::move(relay_url)), ui_(std::move(ui)) {}

void AppLink::post(std::function<void()> fn) {
  std::lock_guard lk(m_);
  q_.push_back(std::move(fn));
}

void AppLink::refresh_later() {
  post([this] {
    if (ui_.refresh_later) ui_.refresh_later();
  });
}

void AppLink::need_key() {
  post([this] {
    if (ui_.need_key) ui_.need_key();
  });
}

json AppLink::tech_msg(std::string_view action, const json& extra) const {
  std::string token, grant, name;
  {
    std::lock_guard lk(m_);
    token = token_;
    grant = grant_;
    name = text::strip(name_);
  }
  // Looked up after the lock is released; with no platform name either, the envelope carries "".
  if (name.empty()) name = platform::user_name().value_or("");
  json m{{"type", "tech"}, {"token", token}, {"name", name}, {"action", action}, {"grant", grant}};
  for (const auto& [k, v] : extra.items()) m[k] = v;  // a repeated key keeps its place
  return m;
}

void AppLink::set_token(std::string token) {
  std::lock_guard lk(m_);
  token_ = std::move(token);
}

void AppLink::set_grant(std::string grant) {
  std::lock_guard lk(m_);
  grant_ = std::move(grant);
}

void AppLink::set_name(std::string name_field) {
  std::lock_guard lk(m_);
  name_ = std::move(name_field);
}

std::optional<std::function<void()>> AppLink::take() {
  std::lock_guard lk(m_);
  if (q_.empty()) return std::nullopt;
  // Moved out so that the caller runs it without the lock; a step may therefore call post itself.
  auto fn = std::move(q_.front());
  q_.pop_front();
  return fn;
}

void AppLink::clear() {
  // Declared before the lock, so destroyed after it: destructors of whatever the steps captured
  // run with m_ free.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lk(m_);
  dropped.swap(q_);
}

}  // namespace vyn
