// The main window's side of the self-update: the check at start, the offer on
// the header's update button, the download with its progress, and starting
// the installer (or, on macOS, swapping the application bundle). UI thread,
// except the workers named below.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/tk.h"
#include "qmrnupd/update_client.h"
#include "vyn_tech/app_link.h"

namespace vyn {

class UpdateOffer {
 public:
  using Ask = std::function<std::string(const tk::MessageBox&)>;

  // button: the header's update button, made hidden, whose command is install_update.
  UpdateOffer(tk::Interp& tk, std::shared_ptr<AppLink> link, std::string button, Ask ask);

  // Worker: asks the feed for a release newer than this program; one found is
  // offered through the UI queue, and a failure leaves no offer.
  static void _check_update(std::shared_ptr<AppLink> link, qmrnupd::FeedTable feeds, UpdateOffer* offer);
  // Offers m on the button, which shows from now on.
  void show(qmrnupd::VerifiedManifest m);
  void install_update();
  void _mac_install(const std::filesystem::path& dmg);

  const std::optional<qmrnupd::VerifiedManifest>& update_m() const { return update_m_; }

 private:
  void restore_offer();
  void run(const std::filesystem::path& installer);
  void error_box(const std::string& text);

  tk::Interp& tk_;
  std::shared_ptr<AppLink> link_;
  std::string button_;
  Ask ask_;
  std::optional<qmrnupd::VerifiedManifest> update_m_;  // the offer; set once, never cleared
};

}  // namespace vyn
