// A main window for tests: a private data folder, a fixed clock, UTC local
// time, message boxes answered and recorded, no start-up jobs.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/gui_support.h"
#include "vyn_tech/credential.h"
#include "vyn_tech/tech_app.h"

namespace vyn::testing {

inline const char* kOwnerToken = "h.eyJ0aWVyIjoib3duZXIifQ.s";  // claims {"tier":"owner"}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LOCALAPPDATA", appdata.path().c_str(), 1);
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    app.reset();
    unsetenv("LOCALAPPDATA");
  }
  // relay_url: where requests go; by default a port where nothing listens.
  TechApp& make(const std::string& token = "", std::string relay_url = "wss://127.0.0.1:9/vyn/",
                bool start_jobs = false) {
    if (!token.empty()) save_token(token);
    TechAppOptions opts;
    opts.start_jobs = start_jobs;
    opts.relay_url = std::move(relay_url);
    opts.feeds = qmrnupd::FeedTable{};  // no update server
    opts.clock = [this] { return clock; };
    opts.message_box = [this](const tk::MessageBox& box) {
      boxes.push_back(box.message);
      return answer;
    };
    app = std::make_unique<TechApp>(std::move(opts));
    return *app;
  }
  std::string get(std::initializer_list<tk::Obj> words) { return app->tk()(words).str(); }
  // The second-factor dialogs now open.
  std::vector<std::string> dialogs() {
    std::vector<std::string> out;
    for (auto& c : app->tk()({"winfo", "children", "."}).elements(app->tk()))
      if (c.str().starts_with(".yubikey")) out.push_back(c.str());
    return out;
  }

  TempDir appdata;
  std::unique_ptr<TechApp> app;
  double clock = 1'800'000'000.0;  // 2027-01-15 08:00:00 UTC
  std::vector<std::string> boxes;
  std::string answer = "yes";
};

}  // namespace vyn::testing
