// The technician console's main window and the owner of the UI thread.
#pragma once
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/tk.h"
#include "qmrnupd/update_client.h"

namespace vyn {

class TechApp;

// What other threads may touch of the main window: the UI queue, and a copy
// of the identity that request envelopes carry, kept current by the UI thread
// so that workers never read a widget or wait for the UI thread.
class AppLink {
 public:
  explicit AppLink(TechApp* app) : app_(app) {}

  // Any thread: fn runs later on the UI thread, in posting order.
  void post(std::function<void()> fn);
  // Any thread: reload the computers list 1.5 s after the drain that runs this.
  void refresh_later();
  // Any thread: the relay now demands the owner's second factor.
  void need_key();
  // Any thread: the request envelope (type, token, name, action, grant, extras).
  json tech_msg(std::string_view action, const json& extra = json::object()) const;

  // The main window itself: only for closures that the UI thread runs.
  TechApp& app() const { return *app_; }

  // UI thread only.
  void set_token(std::string token);
  void set_grant(std::string grant);
  void set_name(std::string name_field);
  std::optional<std::function<void()>> take();
  void clear();

 private:
  TechApp* const app_;  // dereferenced only by closures that the UI thread runs
  mutable std::mutex m_;
  std::deque<std::function<void()>> q_;
  std::string token_, grant_, name_;
};

struct TechAppOptions {
  std::filesystem::path assets_dir;  // empty: "assets" beside the program
  std::string relay_url;             // empty: RELAY_URL
  std::function<double()> clock;     // wall clock in seconds since the epoch; empty: the system's
  // Message boxes; empty: the toolkit's own. Tests answer them here.
  std::function<std::string(const tk::MessageBox&)> message_box;
  bool start_jobs = true;            // the start-up whoami and update check
  std::optional<qmrnupd::FeedTable> feeds;  // empty: the update feeds of this build
};

class TechApp {
 public:
  explicit TechApp(TechAppOptions opts = {});
  ~TechApp();
  TechApp(const TechApp&) = delete;
  TechApp& operator=(const TechApp&) = delete;

  void run();

  // UI queue and workers.
  void post(std::function<void()> fn) { link_->post(std::move(fn)); }
  static void bg(std::function<void()> fn);
  void refresh_later() { link_->refresh_later(); }
  const std::shared_ptr<AppLink>& link() const { return link_; }

  // Relay requests and the owner's second factor.
  json tech_msg(std::string_view action, const json& extra = json::object()) const {
    return link_->tech_msg(action, extra);
  }
  bool is_owner() const;
  void drop_grant();
  void need_key();
  void owner_ok(std::function<void()> then);
  static void _whoami(std::shared_ptr<AppLink> link, std::string url);  // worker

  // Joining by code and unattended computers. The note is what the computers status line shows once
  // the list has been applied: a refused removal's reason outlasts the reload that follows it.
  void join_code();
  void refresh(const std::string& note = "");
  void _refresh(const std::string& note = "");
  void fill(const json& reply, const std::string& note = "");
  std::pair<std::optional<std::string>, std::optional<std::string>> selected();
  void connect_sel();
  void remove_sel();
  void deploy_code(bool make_new);
  void copy_code();

  // The update offer.
  void install_update();
  void _mac_install(const std::filesystem::path& dmg);

  // The toolkit side, for the session windows and tests.
  tk::Interp& tk() { return *in_; }
  double now() const { return clock_(); }
  std::string ask(const tk::MessageBox& box);
  const std::string& relay_url() const { return relay_url_; }
  const std::filesystem::path& assets_dir() const { return assets_dir_; }
  void set_grant(std::string grant, double expires);

  // Fields that the window's operations share (UI thread).
  std::string token;
  std::string grant;
  double grant_exp = 0.0;
  bool yk_required = false;
  std::optional<qmrnupd::VerifiedManifest> update_m;

 private:
  void _build();
  void poll();
  static void _check_update(std::shared_ptr<AppLink> link, qmrnupd::FeedTable feeds);
  void bind_name_field();

  // Declared first: every toolkit object below is released before the interpreter.
  std::unique_ptr<tk::Interp> in_;
  std::shared_ptr<AppLink> link_;
  std::filesystem::path assets_dir_;
  std::string relay_url_;
  qmrnupd::FeedTable feeds_;
  std::function<double()> clock_;
  std::function<std::string(const tk::MessageBox&)> message_box_;

 public:
  std::unique_ptr<tk::Photo> logo;
  std::unique_ptr<tk::Var> yk_var, name_var, vyn_status, dep_var, comp_status;
  std::vector<std::unique_ptr<tk::Command>> commands;  // every callback the widgets hold
  std::map<std::string, std::shared_ptr<struct OwnerDialog>> dialogs;  // open second-factor dialogs
};

// Opens a session window (the main window keeps no reference to it).
void open_session_window(TechApp& app, std::string title, json first_msg);

// Module-level helpers of the main window.
void app_icon(tk::Interp& in, const std::filesystem::path& assets_dir, std::string_view name);
std::unique_ptr<tk::Photo> banner_image(tk::Interp& in, const std::filesystem::path& assets_dir, int width);
// For a label's <Configure>: its lines wrap at the width it has been given, so a long text is read whole.
std::function<void()> wrap_to_width(tk::Interp& in, std::string label);

// Widget paths of the main window, shared with the tests.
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
inline constexpr const char* t2 = ".nb.t2";
inline constexpr const char* bar = ".nb.t2.bar";
inline constexpr const char* connect = ".nb.t2.bar.connect";
inline constexpr const char* refresh = ".nb.t2.bar.refresh";
inline constexpr const char* remove = ".nb.t2.bar.remove";
inline constexpr const char* tree = ".nb.t2.tree";
inline constexpr const char* dep = ".nb.t2.dep";
inline constexpr const char* dep_code = ".nb.t2.dep.code";
inline constexpr const char* dep_show = ".nb.t2.dep.show";
inline constexpr const char* dep_new = ".nb.t2.dep.new";
inline constexpr const char* dep_copy = ".nb.t2.dep.copy";
inline constexpr const char* comp_status = ".nb.t2.status";
}  // namespace w

}  // namespace vyn
