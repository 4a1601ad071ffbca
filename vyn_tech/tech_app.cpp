#include "tech_app.h"

#include <chrono>
#include <thread>

#include "base/image.h"
#include "base/platform.h"
#include "base/text.h"
#include "credential.h"
#include "settings.h"

namespace vyn {
namespace fs = std::filesystem;
using tk::Obj;

// ---- AppLink

void AppLink::post(std::function<void()> fn) {
  std::lock_guard lk(m_);
  q_.push_back(std::move(fn));
}

void AppLink::refresh_later() {
  TechApp* app = app_;
  post([app] { app->tk().after(1500, [app] { app->refresh(); }); });
}

void AppLink::need_key() {
  TechApp* app = app_;
  post([app] { app->need_key(); });
}

json AppLink::tech_msg(std::string_view action, const json& extra) const {
  std::string token, grant, name;
  {
    std::lock_guard lk(m_);
    token = token_;
    grant = grant_;
    name = text::strip(name_);
  }
  if (name.empty()) name = platform::user_name().value_or("");
  json m{{"type", "tech"}, {"token", token}, {"name", name}, {"action", action}, {"grant", grant}};
  for (const auto& [k, v] : extra.items()) m[k] = v;  // a repeated key keeps its place
  return m;
}

void AppLink::set_token(std::string token) {
  std::lock_guard lk(m_);
  token_ = std::move(token);
}

void AppLink::set_grant(std::string grant) {
  std::lock_guard lk(m_);
  grant_ = std::move(grant);
}

void AppLink::set_name(std::string name_field) {
  std::lock_guard lk(m_);
  name_ = std::move(name_field);
}

std::optional<std::function<void()>> AppLink::take() {
  std::lock_guard lk(m_);
  if (q_.empty()) return std::nullopt;
  auto fn = std::move(q_.front());
  q_.pop_front();
  return fn;
}

void AppLink::clear() {
  std::deque<std::function<void()>> dropped;
  std::lock_guard lk(m_);
  dropped.swap(q_);
}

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
    int h = std::max(1, static_cast<int>(static_cast<double>(img->height) * width / img->width));
    Image scaled = resize(*img, width, h, Filter::lanczos);
    auto photo = std::make_unique<tk::Photo>(in);
    photo->put_rgbx(scaled.rgba.data(), scaled.width, scaled.height, scaled.width * 4);
    return photo;
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::function<void()> wrap_to_width(tk::Interp& in, std::string label) {
  // What the label asks for around its text (its theme's border and padding), measured on an empty twin.
  // The twin is no child of the label's window, whose <Destroy> bindings it would set off.
  const std::string twin = ".wrap_twin";
  in({"ttk::label", twin, "-style", in({label, "cget", "-style"})});
  const int frame = in({"winfo", "reqwidth", twin}).as_int(in);
  in({"destroy", twin});
  return [&in, label, frame] {
    int wrap = in({"winfo", "width", label}).as_int(in) - frame;
    // Only a change: the same length again would ask for a new layout each time.
    if (wrap > 0 && in({label, "cget", "-wraplength"}).str() != std::to_string(wrap))
      in({label, "configure", "-wraplength", wrap});
  };
}

// ---- TechApp

TechApp::TechApp(TechAppOptions opts)
    : in_(std::make_unique<tk::Interp>()),
      link_(std::make_shared<AppLink>(this)),
      assets_dir_(opts.assets_dir.empty() ? platform::program_dir() / "assets" : opts.assets_dir),
      relay_url_(opts.relay_url.empty() ? std::string(RELAY_URL) : opts.relay_url),
      feeds_(opts.feeds ? std::move(*opts.feeds) : qmrnupd::FEEDS),
      clock_(opts.clock ? std::move(opts.clock)
                        : [] {
                            using namespace std::chrono;
                            return duration<double>(system_clock::now().time_since_epoch()).count();
                          }),
      message_box_(std::move(opts.message_box)) {
  auto& tk = *in_;
  tk({"wm", "title", ".", std::string(BRAND) + " " + std::string(VERSION)});
  app_icon(tk, assets_dir_, "vyntech.ico");
  tk({"wm", "geometry", ".", "760x520"});
  token = load_token();
  link_->set_token(token);
  grant.clear();
  grant_exp = 0.0;
  yk_required = false;
  _build();
  if (opts.start_jobs) {
    if (!token.empty()) bg([link = link_, url = relay_url_] { _whoami(link, url); });
    bg([link = link_, feeds = feeds_] { _check_update(link, feeds); });
  }
  tk.after(100, [this] { poll(); });
}

TechApp::~TechApp() { link_->clear(); }

void TechApp::run() { in_->main_loop(); }

void TechApp::bg(std::function<void()> fn) {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (...) {
      // A worker that fails ends only its own thread.
    }
  }).detach();
}

void TechApp::poll() {
  try {
    while (auto fn = link_->take()) (*fn)();
  } catch (...) {
    // The failing item ends this drain; the rest run at the next one.
  }
  if (in_->has_root()) in_->after(100, [this] { poll(); });
}

std::string TechApp::ask(const tk::MessageBox& box) {
  return message_box_ ? message_box_(box) : tk::message_box(*in_, box);
}

void TechApp::set_grant(std::string g, double expires) {
  grant = std::move(g);
  grant_exp = expires;
  link_->set_grant(grant);
}

void TechApp::_build() {
  auto& tk = *in_;
  auto cmd = [this](std::function<void()> fn) -> Obj {
    commands.push_back(std::make_unique<tk::Command>(*in_, std::move(fn)));
    return *commands.back();
  };
  const std::string dark = "#081a44";
  auto font = [](std::string_view family, int size, const char* weight = nullptr) {
    return weight ? Obj::list({family, size, weight}) : Obj::list({family, size});
  };

  // Header.
  tk({"frame", w::top, "-background", dark});
  tk({"pack", w::top, "-fill", "x"});
  logo = banner_image(tk, assets_dir_, 170);
  if (logo) {
    tk({"label", w::banner, "-image", *logo, "-background", dark});
    tk({"pack", w::banner, "-side", "left", "-padx", Obj::list({8, 0}), "-pady", 4});
  }
  tk({"label", w::title, "-text", logo ? "VYN Tech" : "Quillmoren VYN", "-background", dark, "-foreground",
      "white", "-font", font(UI_FONT, 14, "bold")});
  tk({"pack", w::title, "-side", "left", "-padx", 12, "-pady", 8});
  yk_var = std::make_unique<tk::Var>(tk);
  tk({"label", w::yk, "-textvariable", *yk_var, "-background", dark, "-foreground", "#7ee787", "-font",
      font(UI_FONT, 9)});
  tk({"pack", w::yk, "-side", "left", "-padx", 4});
  tk({"button", w::upd_btn, "-text", "", "-background", "#1e6cff", "-foreground", "white", "-relief", "flat",
      "-font", font(UI_FONT, 9, "bold"), "-command", cmd([this] { install_update(); })});
  update_m.reset();
  tk({"label", w::name_cap, "-text", "Your name", "-background", dark, "-foreground", "white"});
  tk({"pack", w::name_cap, "-side", "right", "-padx", Obj::list({0, 12})});
  name_var = std::make_unique<tk::Var>(tk);
  tk({"ttk::entry", w::name_e, "-width", 16, "-textvariable", *name_var});
  tk({"pack", w::name_e, "-side", "right", "-padx", 4});
  try {
    if (auto user = platform::user_name()) tk({w::name_e, "insert", 0, *user});
  } catch (const std::exception&) {
  }
  bind_name_field();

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
  vyn_status = std::make_unique<tk::Var>(tk);
  tk({"ttk::label", w::vyn_status, "-textvariable", *vyn_status, "-foreground", "#b00020"});
  tk({"pack", w::vyn_status, "-anchor", "w", "-fill", "x", "-pady", 10});
  tk({"bind", w::vyn_status, "<Configure>", cmd(wrap_to_width(tk, w::vyn_status))});

  tk({"ttk::frame", w::t2, "-padding", 10});
  tk({w::nb, "add", w::t2, "-text", "Computers (unattended)"});
  tk({"ttk::frame", w::bar});
  tk({"pack", w::bar, "-fill", "x"});
  Obj connect = cmd([this] { connect_sel(); });
  tk({"ttk::button", w::connect, "-text", "Connect", "-command", connect});
  tk({"pack", w::connect, "-side", "left"});
  tk({"ttk::button", w::refresh, "-text", "Refresh", "-command", cmd([this] { owner_ok([this] { _refresh(); }); })});
  tk({"pack", w::refresh, "-side", "left", "-padx", 6});
  tk({"ttk::button", w::remove, "-text", "Remove from list", "-command", cmd([this] { remove_sel(); })});
  tk({"pack", w::remove, "-side", "left"});
  tk({"ttk::treeview", w::tree, "-columns", Obj::list({"status", "user", "seen"}), "-show",
      Obj::list({"tree", "headings"}), "-height", 12});
  tk({w::tree, "heading", "#0", "-text", "Computer"});
  tk({w::tree, "heading", "status", "-text", "Status"});
  tk({w::tree, "heading", "user", "-text", "Last user"});
  tk({w::tree, "heading", "seen", "-text", "Last seen"});
  tk({w::tree, "column", "#0", "-width", 230});
  tk({w::tree, "column", "status", "-width", 110});
  tk({"pack", w::tree, "-fill", "both", "-expand", 1, "-pady", 8});
  tk({"ttk::labelframe", w::dep, "-text",
      "Deployment code (customers enter this when they tick 'Allow unattended access')", "-padding", 8});
  // The code field and the status line are packed from the bottom before the tree, so that in a short
  // window the tree gives up rows (it scrolls) and a status text of several lines is not cut off.
  tk({"pack", w::dep, "-fill", "x", "-side", "bottom", "-before", w::tree});
  dep_var = std::make_unique<tk::Var>(tk, "\u2014");
  tk({"ttk::entry", w::dep_code, "-textvariable", *dep_var, "-width", 20, "-font", font(MONO_FONT, 12), "-state",
      "readonly"});
  tk({"pack", w::dep_code, "-side", "left"});
  tk({"ttk::button", w::dep_show, "-text", "Show / create", "-command", cmd([this] { deploy_code(false); })});
  tk({"pack", w::dep_show, "-side", "left", "-padx", 6});
  tk({"ttk::button", w::dep_new, "-text", "New code", "-command", cmd([this] { deploy_code(true); })});
  tk({"pack", w::dep_new, "-side", "left"});
  tk({"ttk::button", w::dep_copy, "-text", "Copy", "-command", cmd([this] { copy_code(); })});
  tk({"pack", w::dep_copy, "-side", "left", "-padx", 6});
  comp_status = std::make_unique<tk::Var>(tk);
  tk({"ttk::label", w::comp_status, "-textvariable", *comp_status, "-foreground", "#b00020"});
  tk({"pack", w::comp_status, "-anchor", "w", "-fill", "x", "-side", "bottom", "-before", w::dep});
  tk({"bind", w::comp_status, "<Configure>", cmd(wrap_to_width(tk, w::comp_status))});

  // A binding script is only the callback's own name: no data is ever pasted into it.
  tk({"bind", w::code_e, "<Return>", join});
  tk({"bind", w::tree, "<Double-1>", connect});
  tk({"bind", w::nb, "<<NotebookTabChanged>>", cmd([this] {
        if ((*in_)({w::nb, "index", "current"}).as_int(*in_) == 1) refresh();
      })});
}

void TechApp::bind_name_field() {
  name_var->on_write([link = link_](const std::string& s) { link->set_name(s); });
}

}  // namespace vyn
