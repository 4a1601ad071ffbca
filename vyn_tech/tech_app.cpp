/*
 * Builds the technician's main window and drives the UI thread. The constructor makes the parts in
 * the order they need each other, then starts background jobs for whoami and the update check;
 * steps queued on link_ for the UI thread are drained by poll() about every 100 ms. Joining by
 * code checks the entry, passes the owner gate and then opens a session window. A missing icon or
 * banner does not stop the start.
 */
#include "vyn_tech/tech_app.h"

#include <chrono>

#include "base/image.h"
#include "base/platform.h"
#include "base/text.h"
#include "vyn_tech/credential.h"
#include "vyn_tech/session_open.h"
#include "vyn_tech/settings.h"
#include "vyn_tech/wrap_to_width.h"

namespace vyn {
namespace fs = std::filesystem;
using tk::Obj;

// ---- assets

void app_icon(tk::Interp& in, const fs::path& assets_dir, std::string_view name) {
  fs::path p = assets_dir / name;
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return;
  try {
#ifdef _WIN32
    in({"wm", "iconbitmap", ".", "-default", p.string()});
#else
    // Tk reads .ico files only on Windows: elsewhere the icon's own picture goes in as a photo.
    auto bytes = read_file(p);
    if (!bytes) return;
    auto img = decode_ico(*bytes);
    if (!img) return;
    tk::Photo photo(in);
    photo.put_rgbx(img->rgba.data(), img->width, img->height, img->width * 4);
    // The photo may go at the end of the block: iconphoto takes a snapshot of its pixels during
    // the call.
    in({"wm", "iconphoto", ".", "-default", photo});
#endif
  } catch (const std::exception&) {
    // The toolkit refusing the icon leaves its default one.
  }
}

std::unique_ptr<tk::Photo> banner_image(tk::Interp& in, const fs::path& assets_dir, int width) {
  try {
    auto bytes = read_file(assets_dir / "qmrn_banner.png");
    if (!bytes) return nullptr;
    auto img = decode_png(*bytes);
    if (!img || img->width <= 0) return nullptr;
    // Keeps the aspect ratio: 680 by 200 at width 170 gives 170 by 50. The lower bound keeps a
    // very flat picture, 1000 by 2 say, from ending with height 0.
    int h = std::max(1, static_cast<int>(static_cast<double>(img->height) * width / img->width));
    Image scaled = resize(*img, width, h, Filter::lanczos);
    auto photo = std::make_unique<tk::Photo>(in);
    photo->put_rgbx(scaled.rgba.data(), scaled.width, scaled.height, scaled.width * 4);
    return photo;
  } catch (const std::exception&) {
    return nullptr;
  }
}

// ---- TechApp

TechApp::TechApp(TechAppOptions opts)
    : in_(std::make_unique<tk::Interp>()),
      link_(std::make_shared<AppLink>(
          opts.relay_url.empty() ? std::string(RELAY_URL) : opts.relay_url,
          AppLink::UiSteps{.need_key = [this] { owner_->need_key(); },
                           .refresh_later = [this] { in_->after(1500, [this] { computers_->refresh(); }); }})),
      assets_dir_(opts.assets_dir.empty() ? platform::program_dir() / "assets" : opts.assets_dir),
      feeds_(opts.feeds ? std::move(*opts.feeds) : qmrnupd::FEEDS),
      clock_(opts.clock ? std::move(opts.clock)
                        : [] {
                            using namespace std::chrono;
                            return duration<double>(system_clock::now().time_since_epoch()).count();
                          }),
      message_box_(std::move(opts.message_box)) {
  // The steps given to link_ above reach owner_ and computers_ through this, and both are null
  // until the code below has made them, so neither step may run before _build() is done.
  auto& tk = *in_;
  tk({"wm", "title", ".", std::string(BRAND) + " " + std::string(VERSION)});
  app_icon(tk, assets_dir_, "vyntech.ico");
  tk({"wm", "geometry", ".", "760x520"});
  const std::string token = load_token();
  link_->set_token(token);
  yk_var_ = std::make_unique<tk::Var>(tk);
  owner_ = std::make_unique<OwnerGate>(tk, link_, token, clock_, *yk_var_);  // no grant, the key not required
  _build();
  // Only after _build(), since the update job takes the pointer held by update_, which is null
  // until then. Without a saved token there is no whoami job.
  if (opts.start_jobs) {
    if (!token.empty()) bg([link = link_, gate = owner_.get()] { OwnerGate::_whoami(link, gate); });
    bg([link = link_, feeds = feeds_, offer = update_.get()] { UpdateOffer::_check_update(link, feeds, offer); });
  }
  tk.after(100, [this] { poll(); });
}

// The body runs before any member is destroyed, so the link is cleared while the window's parts
// still exist.
TechApp::~TechApp() { link_->clear(); }

void TechApp::run() { in_->main_loop(); }

void TechApp::poll() {
  try {
    while (auto fn = link_->take()) (*fn)();
  } catch (...) {
    // The failing item ends this drain; the rest run at the next one.
  }
  // Outside the try, so a failing item does not stop the polling; once the root window is gone no
  // further timer is set.
  if (in_->has_root()) in_->after(100, [this] { poll(); });
}

std::string TechApp::ask(const tk::MessageBox& box) {
  return message_box_ ? message_box_(box) : tk::message_box(*in_, box);
}

void TechApp::join_code() {
  // Separators are dropped before counting: 123-456 7890 passes as 1234567890, while nine digits
  // stop here without reaching the owner gate.
  std::string code = text::digits_only((*in_)({w::code_e, "get"}).str());
  if (text::length(code) != 10) {
    vyn_status_->set("The code must be 10 digits.");
    return;
  }
  vyn_status_->set("");
  // The session opens only from this callback, which holds its own copy of code and so does not
  // depend on this call's locals.
  owner_->owner_ok([this, code] {
    std::string title = "VYN " + text::slice(code, 0, 3) + " " + text::slice(code, 3, 6) + " " + text::slice(code, 6);
    open_session_window(*in_, link_, title, link_->tech_msg("join", json{{"code", code}}));
  });
}

void TechApp::_build() {
  auto& tk = *in_;
  // Tk keeps only the command's name, so the object goes into commands_ and stays for the window's
  // life; the returned Obj can serve several widgets, as join does.
  auto cmd = [this](std::function<void()> fn) -> Obj {
    commands_.push_back(std::make_unique<tk::Command>(*in_, std::move(fn)));
    return *commands_.back();
  };
  auto asker = [this](const tk::MessageBox& box) { return ask(box); };
  const std::string dark = "#081a44";
  auto font = [](std::string_view family, int size, const char* weight = nullptr) {
    return weight ? Obj::list({family, size, weight}) : Obj::list({family, size});
  };

  // Header.
  tk({"frame", w::top, "-background", dark});
  tk({"pack", w::top, "-fill", "x"});
  // Null when the picture is missing or unreadable: then no banner label is made and the title
  // shows the longer name instead.
  logo_ = banner_image(tk, assets_dir_, 170);
  if (logo_) {
    tk({"label", w::banner, "-image", *logo_, "-background", dark});
    tk({"pack", w::banner, "-side", "left", "-padx", Obj::list({8, 0}), "-pady", 4});
  }
  tk({"label", w::title, "-text", logo_ ? "VYN Tech" : "Quillmoren VYN", "-background", dark, "-foreground", "white",
      "-font", font(UI_FONT, 14, "bold")});
  tk({"pack", w::title, "-side", "left", "-padx", 12, "-pady", 8});
  tk({"label", w::yk, "-textvariable", *yk_var_, "-background", dark, "-foreground", "#7ee787", "-font",
      font(UI_FONT, 9)});
  tk({"pack", w::yk, "-side", "left", "-padx", 4});
  // Created but not packed here; update_ gets its path just below. The command reads update_ at
  // the click, so it can be written before update_ exists.
  tk({"button", w::upd_btn, "-text", "", "-background", "#1e6cff", "-foreground", "white", "-relief", "flat", "-font",
      font(UI_FONT, 9, "bold"), "-command", cmd([this] { update_->install_update(); })});
  update_ = std::make_unique<UpdateOffer>(tk, link_, w::upd_btn, asker);
  tk({"label", w::name_cap, "-text", "Your name", "-background", dark, "-foreground", "white"});
  tk({"pack", w::name_cap, "-side", "right", "-padx", Obj::list({0, 12})});
  name_var_ = std::make_unique<tk::Var>(tk);
  tk({"ttk::entry", w::name_e, "-width", 16, "-textvariable", *name_var_});
  tk({"pack", w::name_e, "-side", "right", "-padx", 4});
  try {
    if (auto user = platform::user_name()) tk({w::name_e, "insert", 0, *user});
  } catch (const std::exception&) {
  }
  name_var_->on_write([link = link_](const std::string& s) { link->set_name(s); });

  // Notebook.
  tk({"ttk::notebook", w::nb});
  tk({"pack", w::nb, "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 8});

  tk({"ttk::frame", w::t1, "-padding", 20});
  tk({w::nb, "add", w::t1, "-text", "VYN Code"});
  tk({"ttk::label", w::code_cap, "-text", "Customer's 10-digit code", "-font", font(UI_FONT, 11)});
  tk({"pack", w::code_cap, "-anchor", "w"});
  tk({"ttk::frame", w::row});
  tk({"pack", w::row, "-anchor", "w", "-pady", 8});
  tk({"ttk::entry", w::code_e, "-width", 16, "-font", font(MONO_FONT, 18)});
  tk({"pack", w::code_e, "-side", "left"});
  Obj join = cmd([this] { join_code(); });
  tk({"ttk::button", w::join, "-text", "Connect", "-command", join});
  tk({"pack", w::join, "-side", "left", "-padx", 10});
  std::string help = "The customer opens Quillmoren VYN Client (free download: " + std::string(config::web_host) +
                     "/vyn-app/download) and reads you the code. They must click Allow before you see their screen.";
  tk({"ttk::label", w::help, "-text", help, "-foreground", "#555", "-wraplength", 620});
  tk({"pack", w::help, "-anchor", "w", "-pady", Obj::list({10, 0})});
  vyn_status_ = std::make_unique<tk::Var>(tk);
  tk({"ttk::label", w::vyn_status, "-textvariable", *vyn_status_, "-foreground", "#b00020"});
  tk({"pack", w::vyn_status, "-anchor", "w", "-fill", "x", "-pady", 10});
  // The label fills the tab's width, so a resize of the window reaches it as a Configure event and
  // the wrapping can follow.
  tk({"bind", w::vyn_status, "<Configure>", cmd(wrap_to_width(tk, w::vyn_status))});

  // Must come before the next line, which needs the t2 frame to exist. Added second, that tab has
  // index 1, the number the tab-changed handler below tests; a tab put in front of it would shift
  // that.
  computers_ = std::make_unique<ComputersTab>(tk, link_, *owner_, asker);
  tk({w::nb, "add", w::t2, "-text", "Computers (unattended)"});

  // A binding script is only the callback's own name: no data is ever pasted into it.
  tk({"bind", w::code_e, "<Return>", join});
  tk({"bind", w::nb, "<<NotebookTabChanged>>", cmd([this] {
        if ((*in_)({w::nb, "index", "current"}).as_int(*in_) == 1) computers_->refresh();
      })});
}

}  // namespace vyn
