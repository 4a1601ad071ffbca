#include "vyn_tech/tech_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "base/platform.h"
#include "tests/support/gui_support.h"

namespace {
namespace fs = std::filesystem;
using vyn::TechApp;
using vyn::TechAppOptions;
using vyn::testing::pump_for;
using vyn::testing::pump_until;
using vyn::testing::TempDir;
using vyn::tk::Obj;
namespace w = vyn::w;

// Writes a PNG of the given size (or any bytes) into an assets folder.
void write_png(const fs::path& file, int width, int height) {
  vyn::tk::Interp in;
  std::string img = in({"image", "create", "photo", "-width", width, "-height", height}).str();
  in({img, "put", "#1e6cff", "-to", 0, 0, width, height});
  in({img, "write", file.string(), "-format", "png"});
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override { setenv("LOCALAPPDATA", appdata.path().c_str(), 1); }
  void TearDown() override {
    app.reset();
    unsetenv("LOCALAPPDATA");
  }
  TechApp& make(TechAppOptions opts = {}) {
    if (opts.assets_dir.empty()) opts.assets_dir = assets.path();
    opts.start_jobs = false;
    opts.relay_url = "wss://127.0.0.1:9/vyn/";  // nothing listens there
    app = std::make_unique<TechApp>(std::move(opts));
    return *app;
  }
  std::string get(std::initializer_list<Obj> words) { return app->tk()(words).str(); }

  TempDir appdata, assets;
  std::unique_ptr<TechApp> app;
};

TEST_F(MainWindow, BuildsEveryWidgetAsLaidOut) {
  fs::copy_file(fs::path(VYN_SOURCE_DIR) / "assets" / "qmrn_banner.png", assets.path() / "qmrn_banner.png");
  make();
  EXPECT_EQ(get({"wm", "title", "."}), "Quillmoren VYN \u2014 Technician 5.1.1");
  app->tk().update();
  EXPECT_EQ(get({"winfo", "width", "."}), "760");
  EXPECT_EQ(get({"winfo", "height", "."}), "520");
  EXPECT_EQ(get({"wm", "resizable", "."}), "1 1");

  // Header, in packing order.
  EXPECT_EQ(get({"pack", "slaves", "."}), std::string(w::top) + " " + w::nb);
  EXPECT_EQ(get({"pack", "slaves", w::top}),
            std::string(w::banner) + " " + w::title + " " + w::yk + " " + w::name_cap + " " + w::name_e);
  EXPECT_EQ(get({w::top, "cget", "-background"}), "#081a44");
  EXPECT_EQ(get({w::title, "cget", "-text"}), "VYN Tech");
  EXPECT_EQ(get({w::title, "cget", "-font"}), "{Segoe UI} 14 bold");
  EXPECT_EQ(get({w::title, "cget", "-foreground"}), "white");
  EXPECT_EQ(get({w::yk, "cget", "-foreground"}), "#7ee787");
  EXPECT_EQ(get({w::yk, "cget", "-font"}), "{Segoe UI} 9");
  EXPECT_EQ(get({"pack", "info", w::banner}),
            "-in .top -anchor center -expand 0 -fill none -ipadx 0 -ipady 0 -padx {8 0} -pady 4 -side left");
  EXPECT_EQ(get({"pack", "info", w::name_cap}),
            "-in .top -anchor center -expand 0 -fill none -ipadx 0 -ipady 0 -padx {0 12} -pady 0 -side right");
  EXPECT_EQ(get({w::name_cap, "cget", "-text"}), "Your name");
  EXPECT_EQ(get({w::name_e, "cget", "-width"}), "16");
  EXPECT_EQ(get({w::name_e, "get"}), vyn::platform::user_name().value_or(""));

  // The update button exists, hidden, with its look.
  EXPECT_EQ(get({"winfo", "manager", w::upd_btn}), "");
  EXPECT_EQ(get({w::upd_btn, "cget", "-text"}), "");
  EXPECT_EQ(get({w::upd_btn, "cget", "-background"}), "#1e6cff");
  EXPECT_EQ(get({w::upd_btn, "cget", "-relief"}), "flat");
  EXPECT_EQ(get({w::upd_btn, "cget", "-font"}), "{Segoe UI} 9 bold");
  EXPECT_FALSE(app->update_offer().update_m());

  // Tabs.
  EXPECT_EQ(get({w::nb, "tabs"}), std::string(w::t1) + " " + w::t2);
  EXPECT_EQ(get({w::nb, "tab", 0, "-text"}), "VYN Code");
  EXPECT_EQ(get({w::nb, "tab", 1, "-text"}), "Computers (unattended)");
  EXPECT_EQ(get({w::nb, "index", "current"}), "0");
  EXPECT_EQ(get({w::t1, "cget", "-padding"}), "20");
  EXPECT_EQ(get({w::code_e, "cget", "-font"}), "Consolas 18");
  EXPECT_EQ(get({w::join, "cget", "-text"}), "Connect");
  EXPECT_EQ(get({w::help, "cget", "-text"}),
            "The customer opens Quillmoren VYN Client (free download: quillmoren.example/vyn-app/download) and reads "
            "you the code. They must click Allow before you see their screen.");
  EXPECT_EQ(get({w::help, "cget", "-wraplength"}), "620");
  EXPECT_EQ(get({w::vyn_status, "cget", "-foreground"}), "#b00020");

  EXPECT_EQ(get({"pack", "slaves", w::bar}), std::string(w::connect) + " " + w::refresh + " " + w::remove);
  EXPECT_EQ(get({w::remove, "cget", "-text"}), "Remove from list");
  EXPECT_EQ(get({w::tree, "cget", "-columns"}), "status user seen");
  EXPECT_EQ(get({w::tree, "cget", "-show"}), "tree headings");
  EXPECT_EQ(get({w::tree, "cget", "-height"}), "12");
  EXPECT_EQ(get({w::tree, "heading", "#0", "-text"}), "Computer");
  EXPECT_EQ(get({w::tree, "heading", "status", "-text"}), "Status");
  EXPECT_EQ(get({w::tree, "heading", "user", "-text"}), "Last user");
  EXPECT_EQ(get({w::tree, "heading", "seen", "-text"}), "Last seen");
  EXPECT_EQ(get({w::tree, "column", "#0", "-width"}), "230");
  EXPECT_EQ(get({w::tree, "column", "status", "-width"}), "110");
  EXPECT_EQ(get({w::dep, "cget", "-text"}),
            "Deployment code (customers enter this when they tick 'Allow unattended access')");
  EXPECT_EQ(get({w::dep_code, "get"}), "\u2014");
  EXPECT_EQ(get({w::dep_code, "cget", "-state"}), "readonly");
  EXPECT_EQ(get({w::dep_code, "cget", "-font"}), "Consolas 12");
  EXPECT_EQ(get({"pack", "slaves", w::dep}),
            std::string(w::dep_code) + " " + w::dep_show + " " + w::dep_new + " " + w::dep_copy);
  EXPECT_EQ(get({w::dep_show, "cget", "-text"}), "Show / create");
  EXPECT_EQ(get({w::dep_new, "cget", "-text"}), "New code");
}

TEST_F(MainWindow, BannerIsScaledTo170Wide) {
  struct Case {
    int w, h, shown_h;
  };
  for (Case c : {Case{600, 120, 34}, Case{1000, 150, 25}, Case{2000, 5, 1}}) {
    write_png(assets.path() / "qmrn_banner.png", c.w, c.h);
    make();
    ASSERT_TRUE(app->logo()) << c.w;
    EXPECT_EQ(app->logo()->width(), 170);
    EXPECT_EQ(app->logo()->height(), c.shown_h) << c.w << "x" << c.h;
    EXPECT_EQ(get({w::title, "cget", "-text"}), "VYN Tech");
    app.reset();
  }
}

TEST_F(MainWindow, WithoutAUsableBannerTheTitleStandsAlone) {
  for (bool garbage : {false, true}) {
    if (garbage) std::ofstream(assets.path() / "qmrn_banner.png") << "not a picture";
    make();
    EXPECT_FALSE(app->logo());
    EXPECT_EQ(get({"winfo", "exists", w::banner}), "0");
    EXPECT_EQ(get({w::title, "cget", "-text"}), "Quillmoren VYN");
    app.reset();
  }
}

TEST_F(MainWindow, PostedFunctionsRunOnTheUiThreadWithinADrain) {
  auto& a = make();
  auto ui = std::this_thread::get_id();
  std::atomic<bool> ran{false};
  std::thread::id ran_on;
  auto posted_at = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point ran_at;
  std::thread([&] {
    a.link()->post([&] {
      ran_on = std::this_thread::get_id();
      ran_at = std::chrono::steady_clock::now();
      ran = true;
    });
  }).join();
  ASSERT_TRUE(pump_until(a.tk(), [&] { return ran.load(); }));
  EXPECT_EQ(ran_on, ui);
  EXPECT_LT(ran_at - posted_at, vyn::testing::scaled(std::chrono::milliseconds(400)));

  // An item posted during a drain runs in the same drain.
  bool inner = false, inner_ran_before_timer = false;
  a.link()->post([&] { a.link()->post([&] { inner = true; }); });
  a.link()->post([&] { inner_ran_before_timer = !inner; });  // queued before the inner one
  ASSERT_TRUE(pump_until(a.tk(), [&] { return inner; }));
  EXPECT_TRUE(inner_ran_before_timer);
}

TEST_F(MainWindow, AFailingItemEndsItsDrainAndTheRestRunLater) {
  auto& a = make();
  bool threw = false, after = false;
  std::chrono::steady_clock::time_point threw_at, after_at;
  a.link()->post([&] {
    threw = true;
    threw_at = std::chrono::steady_clock::now();
    throw std::runtime_error("boom");
  });
  a.link()->post([&] {
    after = true;
    after_at = std::chrono::steady_clock::now();
  });
  ASSERT_TRUE(pump_until(a.tk(), [&] { return threw; }));
  EXPECT_FALSE(after);
  ASSERT_TRUE(pump_until(a.tk(), [&] { return after; }));
  EXPECT_GE(after_at - threw_at, std::chrono::milliseconds(90));
}

TEST_F(MainWindow, KeysClicksAndTabsReachTheirOperations) {
  auto& a = make();
  auto& tk = a.tk();
  tk.update();
  // Return in the code entry is the Connect button beside it.
  tk({w::code_e, "insert", 0, "12345"});
  tk({"focus", "-force", w::code_e});
  tk({"event", "generate", w::code_e, "<Return>"});
  EXPECT_EQ(a.vyn_status().get(), "The code must be 10 digits.");

  // Selecting the computers tab reloads the list; the code tab does nothing.
  tk({w::nb, "select", 1});
  ASSERT_TRUE(
      pump_until(tk, [&] { return a.computers().comp_status().get().starts_with("Cannot reach the VYN server: "); }));
  a.computers().comp_status().set("untouched");
  tk({w::nb, "select", 0});
  tk.update();
  pump_for(tk, 150);
  EXPECT_EQ(a.computers().comp_status().get(), "untouched");
  std::vector<std::string> seen;
  vyn::tk::Command watch(tk, [&] { seen.push_back(a.computers().comp_status().get()); });
  tk({"trace", "add", "variable", a.computers().comp_status().name(), "write", watch});
  tk({w::nb, "select", 1});
  tk.update();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], "Loading\u2026");

  // A double click anywhere in the tree is the tab's Connect button.
  ASSERT_TRUE(pump_until(tk, [&] { return a.computers().comp_status().get() != "Loading\u2026"; }));
  tk.update();
  for (int i = 0; i < 2; ++i) {
    tk({"event", "generate", w::tree, "<ButtonPress-1>", "-x", 20, "-y", 40});
    tk({"event", "generate", w::tree, "<ButtonRelease-1>", "-x", 20, "-y", 40});
  }
  EXPECT_EQ(a.computers().comp_status().get(), "Pick a computer first.");
}

TEST_F(MainWindow, MissingIconIsNoError) {
  EXPECT_NO_THROW(make());  // assets folder without vyntech.ico
  std::ofstream(assets.path() / "vyntech.ico") << "not an icon";
  app.reset();
  EXPECT_NO_THROW(make());
}

}  // namespace
