#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "tests/fixtures/update_manifests.h"
#include "tests/fixtures/update_server.h"
#include "tests/support/gui_support.h"
#include "vyn_tech/tech_app.h"

namespace {
namespace fs = std::filesystem;
using vyn::json;
using vyn::TechApp;
using vyn::testing::pump_for;
using vyn::testing::pump_until;
namespace w = vyn::w;

std::string sha256_hex(const std::string& data) { return qmrnupd::detail::sha256_hex(data); }

class UpdateOffer : public ::testing::Test {
 protected:
  void SetUp() override {
    updfix::test_ca_dir();  // trust the test CA before any thread starts
    setenv("LOCALAPPDATA", (tmp.path() / "appdata").c_str(), 1);
    setenv("TMPDIR", tmp.path().c_str(), 1);
    // A stand-in for the desktop's "open" that records what it was asked to open.
    fs::create_directories(tmp.path() / "bin");
    std::ofstream(tmp.path() / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" << (tmp.path() / "opened").string() << "\"\n[ -e \""
        << (tmp.path() / "open-fails").string() << "\" ] && exit 4\nexit 0\n";
    fs::permissions(tmp.path() / "bin" / "xdg-open", fs::perms::owner_all);
    old_path = std::getenv("PATH");
    setenv("PATH", ((tmp.path() / "bin").string() + ":" + old_path).c_str(), 1);
  }
  void TearDown() override {
    app.reset();
    setenv("PATH", old_path.c_str(), 1);
    unsetenv("TMPDIR");
    unsetenv("LOCALAPPDATA");
  }

  // Publishes a signed release with this installer content.
  json publish(const std::string& version, const std::string& installer, const std::string& notes = "Fixes.",
               bool honest_digest = true) {
    fs::path file = tmp.path() / "installer.bin";
    std::ofstream(file, std::ios::binary) << installer;
    json m = updfix::unsigned_manifest(feeds, "vyntech", "Setup-" + version + ".exe", version);
    m["size"] = installer.size();
    m["sha256"] = honest_digest ? sha256_hex(installer) : std::string(64, 'a');
    if (notes.empty()) m.erase("notes");
    else m["notes"] = notes;
    updfix::sign(m, "vyntech", feeds, key);
    updfix::Reply manifest, body;
    manifest.body = vyn::dump(m);
    body.file = file;
    body.piece = 65536;
    body.gap = std::chrono::milliseconds(30);
    server.serve("/vyn-tech/latest.json", manifest);
    server.serve("/vyn-tech/Setup-" + version + ".exe", body);
    return m;
  }
  TechApp& make() {
    vyn::TechAppOptions opts;
    opts.relay_url = "wss://127.0.0.1:9/vyn/";
    opts.feeds = feeds;
    opts.message_box = [this](const vyn::tk::MessageBox& box) {
      boxes.push_back(box);
      return answer;
    };
    app = std::make_unique<TechApp>(std::move(opts));
    return *app;
  }
  std::string button(const char* option) { return app->tk()({w::upd_btn, "cget", option}).str(); }
  bool shown() { return app->tk()({"winfo", "manager", w::upd_btn}).str() == "pack"; }
  size_t requests_for(const std::string& target) {
    size_t n = 0;
    for (const auto& r : server.requests()) n += r.target == target;
    return n;
  }

  updfix::TempDir tmp;
  updfix::SigningKey key, customer;
  updfix::UpdateServer server;
  qmrnupd::FeedTable feeds = updfix::test_feeds(server.base(), key, customer);
  std::unique_ptr<TechApp> app;
  std::vector<vyn::tk::MessageBox> boxes;
  std::string answer = "yes";
  std::string old_path;
};

TEST_F(UpdateOffer, NoButtonForTheSameVersionOrNoServer) {
  publish("5.1.1", "x");
  make();
  ASSERT_TRUE(pump_until(app->tk(), [&] { return requests_for("/vyn-tech/latest.json") == 1; }));
  pump_for(app->tk(), 500);
  EXPECT_FALSE(shown());
  app.reset();

  feeds = updfix::test_feeds("https://127.0.0.1:9", key, customer);  // nothing listens there
  make();
  pump_for(app->tk(), 800);
  EXPECT_FALSE(shown());
  EXPECT_TRUE(boxes.empty());
}

TEST_F(UpdateOffer, OfferAnsweredNoThenYesWithProgress) {
  std::string installer(1000000, 'i');
  publish("9.9.9", installer, "");
  auto& a = make();
  ASSERT_TRUE(pump_until(a.tk(), [&] { return shown(); }));
  EXPECT_EQ(button("-text"), "  Update to 9.9.9  ");
  EXPECT_EQ(a.tk()({"pack", "info", w::upd_btn}).str(),
            "-in .top -anchor center -expand 0 -fill none -ipadx 0 -ipady 0 -padx 8 -pady 0 -side right");
  ASSERT_TRUE(a.update_offer().update_m());

  answer = "no";
  a.tk()({w::upd_btn, "invoke"});
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "Quillmoren VYN \u2014 Technician");
  EXPECT_EQ(boxes[0].message, "Install Quillmoren VYN Tech 9.9.9 now?\n\n\n\nOpen session windows will close.");
  EXPECT_EQ(button("-state"), "normal");
  pump_for(a.tk(), 200);
  EXPECT_EQ(requests_for("/vyn-tech/Setup-9.9.9.exe"), 0u);

  answer = "yes";
  a.tk()({w::upd_btn, "invoke"});
  EXPECT_EQ(button("-state"), "disabled");
  // Every text the button is given, as the UI queue applies it.
  std::vector<std::string> texts{button("-text")};
  vyn::tk::Command recorder(a.tk(), [&](std::span<Tcl_Obj* const> args) {
    auto words = vyn::tk::Obj(args[0]).elements(a.tk());
    for (size_t i = 2; i + 1 < words.size(); ++i)
      if (words[i].str() == "-text") texts.push_back(words[i + 1].str());
    return vyn::tk::Obj();
  });
  a.tk()({"trace", "add", "execution", w::upd_btn, "enter", recorder});
  bool gone = false;
  pump_until(
      a.tk(), [&] { return gone = !a.tk().has_root(); }, 20000);
  ASSERT_TRUE(gone) << "the program should end once the installer starts";
  EXPECT_EQ(texts.front(), "  Downloading\u2026  ");
  EXPECT_NE(std::find(texts.begin(), texts.end(), "  Downloading 6%  "), texts.end());
  EXPECT_EQ(texts.back(), "  Downloading 100%  ");
  std::ifstream opened(tmp.path() / "opened");
  std::string line;
  std::getline(opened, line);
  EXPECT_EQ(line, (tmp.path() / "Quillmoren-VYN-Tech-update" / "Setup-9.9.9.exe").string());
}

TEST_F(UpdateOffer, MismatchingInstallerRestoresTheOffer) {
  publish("9.9.9", "installer bytes", "Fixes.", /*honest_digest=*/false);
  auto& a = make();
  ASSERT_TRUE(pump_until(a.tk(), [&] { return shown(); }));
  a.tk()({w::upd_btn, "invoke"});
  EXPECT_EQ(boxes.at(0).message,
            "Install Quillmoren VYN Tech 9.9.9 now?\n\nFixes.\n\nOpen session windows will close.");
  ASSERT_TRUE(pump_until(
      a.tk(), [&] { return boxes.size() == 2 && button("-state") == "normal"; }, 10000));
  EXPECT_EQ(boxes[1].message,
            "Update not installed: the downloaded installer doesn't match latest.json - not installed");
  EXPECT_EQ(boxes[1].icon, "error");
  EXPECT_EQ(button("-text"), "  Update to 9.9.9  ");
  EXPECT_FALSE(fs::exists(tmp.path() / "opened"));
}

TEST_F(UpdateOffer, InstallerThatCannotStartKeepsTheProgram) {
  publish("9.9.9", "good installer");
  std::ofstream(tmp.path() / "open-fails") << "";
  auto& a = make();
  ASSERT_TRUE(pump_until(a.tk(), [&] { return shown(); }));
  a.tk()({w::upd_btn, "invoke"});
  ASSERT_TRUE(pump_until(
      a.tk(), [&] { return boxes.size() == 2; }, 10000));
  const fs::path installer = tmp.path() / "Quillmoren-VYN-Tech-update" / "Setup-9.9.9.exe";
  EXPECT_EQ(boxes[1].message, "Could not start the installer: xdg-open could not open " + installer.string() +
                                  ": it exited with status 4");
  EXPECT_TRUE(fs::is_regular_file(installer));
  EXPECT_TRUE(a.tk().has_root());
  EXPECT_EQ(button("-state"), "normal");
  EXPECT_EQ(button("-text"), "  Update to 9.9.9  ");
}

}  // namespace

namespace {

TEST_F(UpdateOffer, MacSwapRefusedShowsAWarningAndOffersAgain) {
  auto& a = make();
  json m = updfix::unsigned_manifest(feeds, "vyntech", "Setup-9.9.9.exe", "9.9.9");
  a.update_offer().show(qmrnupd::verify("vyntech", updfix::sign(m, "vyntech", feeds, key), feeds));
  a.tk()({w::upd_btn, "configure", "-state", "disabled", "-text", "  Downloading 100%  "});
  // The test program does not run from an .app bundle: the swap refuses.
  a.update_offer()._mac_install(tmp.path() / "update.dmg");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].icon, "warning");
  EXPECT_EQ(boxes[0].title, "Quillmoren VYN \u2014 Technician");
  EXPECT_EQ(boxes[0].message, "This copy of VYN Tech isn't running from an .app - install the update by hand.");
  EXPECT_EQ(button("-state"), "normal");
  EXPECT_EQ(button("-text"), "  Update to 9.9.9  ");
  EXPECT_TRUE(a.tk().has_root());
}

}  // namespace
