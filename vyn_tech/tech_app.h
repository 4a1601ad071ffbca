// The technician console's main window and the owner of the UI thread: the
// interpreter, the UI queue's link, the header bar and the code tab, and the
// parts it is made of (the owner gate, the computers tab, the update offer).
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tk.h"
#include "qmrnupd/update_client.h"
#include "vyn_tech/app_link.h"
#include "vyn_tech/computers_tab.h"
#include "vyn_tech/owner_gate.h"
#include "vyn_tech/update_offer.h"

namespace vyn {

struct TechAppOptions {
  std::filesystem::path assets_dir;  // empty: "assets" beside the program
  std::string relay_url;             // empty: RELAY_URL
  std::function<double()> clock;     // wall clock in seconds since the epoch; empty: the system's
  // Message boxes; empty: the toolkit's own. Tests answer them here.
  std::function<std::string(const tk::MessageBox&)> message_box;
  bool start_jobs = true;                   // the start-up whoami and update check
  std::optional<qmrnupd::FeedTable> feeds;  // empty: the update feeds of this build
};

class TechApp {
 public:
  explicit TechApp(TechAppOptions opts = {});
  ~TechApp();
  TechApp(const TechApp&) = delete;
  TechApp& operator=(const TechApp&) = delete;

  void run();

  // The code tab: checks the typed code and opens a join session.
  void join_code();

  // The window's parts and the road to it, for the session windows and tests.
  tk::Interp& tk() { return *in_; }
  const std::shared_ptr<AppLink>& link() const { return link_; }
  OwnerGate& owner() { return *owner_; }
  ComputersTab& computers() { return *computers_; }
  UpdateOffer& update_offer() { return *update_; }
  const tk::Photo* logo() const { return logo_.get(); }  // the header's banner, when there is one
  tk::Var& yk_var() { return *yk_var_; }
  tk::Var& vyn_status() { return *vyn_status_; }

 private:
  void _build();
  void poll();
  std::string ask(const tk::MessageBox& box);

  // Declared first: every toolkit object below is released before the interpreter.
  std::unique_ptr<tk::Interp> in_;
  std::shared_ptr<AppLink> link_;
  std::filesystem::path assets_dir_;
  qmrnupd::FeedTable feeds_;
  std::function<double()> clock_;
  std::function<std::string(const tk::MessageBox&)> message_box_;
  std::unique_ptr<tk::Photo> logo_;
  std::unique_ptr<tk::Var> yk_var_, name_var_, vyn_status_;
  std::vector<std::unique_ptr<tk::Command>> commands_;  // every callback the window's own widgets hold
  std::unique_ptr<OwnerGate> owner_;
  std::unique_ptr<UpdateOffer> update_;
  std::unique_ptr<ComputersTab> computers_;
};

// Module-level helpers of the main window.
void app_icon(tk::Interp& in, const std::filesystem::path& assets_dir, std::string_view name);
std::unique_ptr<tk::Photo> banner_image(tk::Interp& in, const std::filesystem::path& assets_dir, int width);

// Widget paths of the main window, shared with the tests (the computers tab's are with it).
namespace w {
inline constexpr const char* top = ".top";
inline constexpr const char* banner = ".top.banner";
inline constexpr const char* title = ".top.title";
inline constexpr const char* yk = ".top.yk";
inline constexpr const char* upd_btn = ".top.upd";
inline constexpr const char* name_cap = ".top.namecap";
inline constexpr const char* name_e = ".top.name";
inline constexpr const char* nb = ".nb";
inline constexpr const char* t1 = ".nb.t1";
inline constexpr const char* code_cap = ".nb.t1.cap";
inline constexpr const char* row = ".nb.t1.row";
inline constexpr const char* code_e = ".nb.t1.row.code";
inline constexpr const char* join = ".nb.t1.row.connect";
inline constexpr const char* help = ".nb.t1.help";
inline constexpr const char* vyn_status = ".nb.t1.status";
}  // namespace w

}  // namespace vyn
