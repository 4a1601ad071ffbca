// The main window's side of the self-update: the check at start, the offer in
// the header, the download with its progress, and starting the installer (or,
// on macOS, swapping the application bundle).
#include <unistd.h>

#include "base/platform.h"
#include "mac_update.h"
#include "update_client.h"
#include "vyn_tech/settings.h"
#include "vyn_tech/tech_app.h"

namespace vyn {
namespace {

std::string offer_text(const qmrnupd::VerifiedManifest& m) {
  return "  Update to " + text_of(m.json().value("version", json(""))) + "  ";
}

void restore_offer(TechApp& app) {
  if (app.update_m) app.tk()({w::upd_btn, "configure", "-state", "normal", "-text", offer_text(*app.update_m)});
}

void error_box(TechApp& app, const std::string& text) {
  app.ask({.title = std::string(BRAND), .message = text, .type = "ok", .icon = "error"});
}

// The installer has been checked: start it and leave, so that it can replace us.
void run(TechApp& app, const std::filesystem::path& installer) {
  try {
    platform::shell_open(installer);
  } catch (const std::exception& e) {
    error_box(app, std::string("Could not start the installer: ") + e.what());
    restore_offer(app);
    return;
  }
  app.tk()({"destroy", "."});
}

}  // namespace

void TechApp::_check_update(std::shared_ptr<AppLink> link, qmrnupd::FeedTable feeds) {
  std::optional<qmrnupd::VerifiedManifest> m;
  try {
    m = qmrnupd::newer(std::string(UPD_PRODUCT), VERSION, feeds);
  } catch (...) {
    return;  // no offer this run, and nothing to say about it
  }
  if (!m) return;
  // show
  link->post([link, m = *m] {
    TechApp& app = link->app();
    app.update_m = m;
    app.tk()({w::upd_btn, "configure", "-text", offer_text(m)});
    app.tk()({"pack", w::upd_btn, "-side", "right", "-padx", 8});
  });
}

void TechApp::install_update() {
  if (!update_m) return;
  const qmrnupd::VerifiedManifest m = *update_m;
  const json& fields = m.json();
  std::string notes = fields.contains("notes") && !fields["notes"].is_null() ? text_of(fields["notes"]) : "";
  if (ask({.title = std::string(BRAND),
           .message = "Install Quillmoren VYN Tech " + text_of(fields.value("version", json(""))) + " now?\n\n" + notes +
                      "\n\nOpen session windows will close.",
           .type = "yesno",
           .icon = "question"}) != "yes")
    return;
  (*in_)({w::upd_btn, "configure", "-state", "disabled", "-text", "  Downloading\u2026  "});
  // work
  bg([link = link_, m] {
    auto progress = [&](std::int64_t got, std::int64_t size) {
      std::string text = "  Downloading " + std::to_string(got * 100 / std::max<std::int64_t>(size, 1)) + "%  ";
      link->post([link, text] { link->app().tk()({w::upd_btn, "configure", "-text", text}); });
    };
    std::filesystem::path installer;
    try {
      installer = qmrnupd::download(m, platform::temp_dir() / "Quillmoren-VYN-Tech-update", progress);
    } catch (const std::exception& e) {
      // Folder and final-move failures are told the same way, and the offer comes back.
      std::string text = std::string("Update not installed: ") + e.what();
      link->post([link, text] { error_box(link->app(), text); });
      link->post([link] { restore_offer(link->app()); });
      return;
    }
    if constexpr (IS_MAC)
      link->post([link, installer] { link->app()._mac_install(installer); });
    else
      link->post([link, installer] { vyn::run(link->app(), installer); });
  });
}

void TechApp::_mac_install(const std::filesystem::path& dmg) {
  std::filesystem::path exe;
  try {
    exe = platform::program_path();
  } catch (const std::exception& e) {
    ask({.title = std::string(BRAND), .message = std::string("Update not installed: ") + e.what(), .type = "ok",
         .icon = "warning"});
    restore_offer(*this);
    return;
  }
  auto [ok, message] = qmrnupd::mac_update::install(dmg, exe);
  if (ok) {
    ask({.title = std::string(BRAND), .message = message, .type = "ok", .icon = "info"});
    qmrnupd::mac_update::relaunch();
    (*in_)({"destroy", "."});
    std::fflush(nullptr);
    _exit(0);
  }
  ask({.title = std::string(BRAND), .message = message, .type = "ok", .icon = "warning"});
  restore_offer(*this);
}

}  // namespace vyn
