/*
 * Carries one update from the feed check to the start of the installer. A worker looks for a newer
 * manifest and posts it to the UI queue, where it is stored and put on the button. A click asks
 * the user, then hands a copy to a second worker for the download. The workers reach the
 * interpreter only through link->post, and a failure after the user agrees is shown in a box and
 * puts the offer back for another try.
 */
#include "vyn_tech/update_offer.h"

#include <unistd.h>

#include "base/platform.h"
#include "qmrnupd/mac_update.h"
#include "vyn_tech/settings.h"

namespace vyn {
namespace {

std::string offer_text(const qmrnupd::VerifiedManifest& m) {
  return "  Update to " + text_of(m.json().value("version", json(""))) + "  ";
}

}  // namespace

UpdateOffer::UpdateOffer(tk::Interp& tk, std::shared_ptr<AppLink> link, std::string button, Ask ask)
    : tk_(tk), link_(std::move(link)), button_(std::move(button)), ask_(std::move(ask)) {}

void UpdateOffer::restore_offer() {
  // The label is rebuilt from the stored manifest, because the download has disabled the button
  // and written progress over its text.
  if (update_m_) tk_({button_, "configure", "-state", "normal", "-text", offer_text(*update_m_)});
}

void UpdateOffer::error_box(const std::string& text) {
  ask_({.title = std::string(BRAND), .message = text, .type = "ok", .icon = "error"});
}

// The installer has been checked: start it and leave, so that it can replace us.
void UpdateOffer::run(const std::filesystem::path& installer) {
  try {
    platform::shell_open(installer);
  } catch (const std::exception& e) {
    error_box(std::string("Could not start the installer: ") + e.what());
    restore_offer();
    return;
  }
  // Reached only when shell_open did not throw; a failed start returns above with the window still
  // up and the offer back.
  tk_({"destroy", "."});
}

void UpdateOffer::_check_update(std::shared_ptr<AppLink> link, qmrnupd::FeedTable feeds, UpdateOffer* offer) {
  std::optional<qmrnupd::VerifiedManifest> m;
  try {
    m = qmrnupd::newer(std::string(UPD_PRODUCT), VERSION, feeds);
  } catch (...) {
    return;  // no offer this run, and nothing to say about it
  }
  if (m) link->post([offer, m = *m] { offer->show(m); });
}

void UpdateOffer::show(qmrnupd::VerifiedManifest m) {
  update_m_ = std::move(m);
  tk_({button_, "configure", "-text", offer_text(*update_m_)});
  tk_({"pack", button_, "-side", "right", "-padx", 8});
}

void UpdateOffer::install_update() {
  if (!update_m_) return;
  // The worker captures this copy by value, so the download does not read update_m_ from another
  // thread.
  const qmrnupd::VerifiedManifest m = *update_m_;
  const json& fields = m.json();
  std::string notes = fields.contains("notes") && !fields["notes"].is_null() ? text_of(fields["notes"]) : "";
  if (ask_({.title = std::string(BRAND),
            .message = "Install Quillmoren VYN Tech " + text_of(fields.value("version", json(""))) + " now?\n\n" +
                       notes + "\n\nOpen session windows will close.",
            .type = "yesno",
            .icon = "question"}) != "yes")
    return;
  // Disabled before the worker starts, so that a second click cannot begin another download;
  // restore_offer enables it again.
  tk_({button_, "configure", "-state", "disabled", "-text", "  Downloading\u2026  "});
  // work
  bg([link = link_, offer = this, m] {
    auto progress = [&](std::int64_t got, std::int64_t size) {
      // With got 512 and size 2048 this gives 25%; a size of zero is raised to 1 to avoid dividing
      // by zero.
      std::string text = "  Downloading " + std::to_string(got * 100 / std::max<std::int64_t>(size, 1)) + "%  ";
      link->post([offer, text] { offer->tk_({offer->button_, "configure", "-text", text}); });
    };
    std::filesystem::path installer;
    try {
      installer = qmrnupd::download(m, platform::temp_dir() / "Quillmoren-VYN-Tech-update", progress);
    } catch (const std::exception& e) {
      // Folder and final-move failures are told the same way, and the offer comes back.
      std::string text = std::string("Update not installed: ") + e.what();
      link->post([offer, text] { offer->error_box(text); });
      link->post([offer] { offer->restore_offer(); });
      return;
    }
    if constexpr (IS_MAC) link->post([offer, installer] { offer->_mac_install(installer); });
    else link->post([offer, installer] { offer->run(installer); });
  });
}

void UpdateOffer::_mac_install(const std::filesystem::path& dmg) {
  std::filesystem::path exe;
  try {
    exe = platform::program_path();
  } catch (const std::exception& e) {
    ask_({.title = std::string(BRAND),
          .message = std::string("Update not installed: ") + e.what(),
          .type = "ok",
          .icon = "warning"});
    restore_offer();
    return;
  }
  auto [ok, message] = qmrnupd::mac_update::install(dmg, exe);
  if (ok) {
    ask_({.title = std::string(BRAND), .message = message, .type = "ok", .icon = "info"});
    qmrnupd::mac_update::relaunch();
    tk_({"destroy", "."});
    // _exit skips destructors, atexit handlers and the flushing of stdio buffers, so pending
    // output is written out first.
    std::fflush(nullptr);
    _exit(0);
  }
  ask_({.title = std::string(BRAND), .message = message, .type = "ok", .icon = "warning"});
  restore_offer();
}

}  // namespace vyn
