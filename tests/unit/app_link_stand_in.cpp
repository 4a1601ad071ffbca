// Stands in for the main window's AppLink, whose implementation lives with
// TechApp, so that the session tests link without the toolkit. The closures it
// queues are counted by the tests, never run (they would call into the app).
#include "vyn_tech/tech_app.h"

namespace vyn {

void AppLink::post(std::function<void()> fn) {
  std::lock_guard lk(m_);
  q_.push_back(std::move(fn));
}

void AppLink::refresh_later() {
  post([] {});
}

void AppLink::need_key() {
  post([] {});
}

std::optional<std::function<void()>> AppLink::take() {
  std::lock_guard lk(m_);
  if (q_.empty()) return std::nullopt;
  auto fn = std::move(q_.front());
  q_.pop_front();
  return fn;
}

}  // namespace vyn
