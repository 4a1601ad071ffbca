/*
 * Shows one remote session and sends the technician's input back through a SessionLink. A timer
 * chain on the UI thread pulls the newest image and the status texts from the link; images go
 * through the decoder into one canvas item, and box_ remembers where it lies. Pointer positions
 * are mapped back through that box, so none are sent before a picture has been drawn, while keys
 * and wheel steps need no picture.
 */
#include "vyn_tech/session_window.h"

#include <chrono>
#include <cmath>

#include "vyn_tech/settings.h"

namespace vyn {

namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string next_path() {
  static int n = 0;
  return ".session" + std::to_string(++n);
}

}  // namespace

std::weak_ptr<SessionWindow> SessionWindow::open(tk::Interp& in, std::string title, json first_msg,
                                                 std::shared_ptr<SessionLink> link, Clock clock) {
  auto s = std::make_shared<SessionWindow>(Private{}, in, title, std::move(link), std::move(clock));
  // Without this self-reference the object would die on return, since the caller gets a weak
  // pointer; the release handlers in start() drop it again.
  s->self_ = s;
  s->start(first_msg);
  return s;
}

SessionWindow::SessionWindow(Private, tk::Interp& in, const std::string& title, std::shared_ptr<SessionLink> link,
                             Clock clock)
    : tk_(in), win_(next_path()), link_(std::move(link)), clock_(std::move(clock)) {
  if (!clock_) clock_ = steady_seconds;
  auto& tk = tk_;
  tk({"toplevel", win_});
  tk({"wm", "title", win_, title + " \u2014 " + std::string(BRAND)});
  tk({"wm", "geometry", win_, "1280x800"});
  tk({win_, "configure", "-background", "#081a44"});

  status_var_ = std::make_unique<tk::Var>(tk, "Connecting\u2026");
  const std::string bar = win_ + ".bar";
  tk({"frame", bar, "-background", "#081a44"});
  // Packed before the canvas, so in a window made too small the canvas gives up its space first
  // and the bar stays visible.
  tk({"pack", bar, "-side", "top", "-fill", "x"});
  tk({"label", status_label(), "-textvariable", *status_var_, "-background", "#081a44", "-foreground", "white", "-font",
      tk::Obj::list({std::string(UI_FONT), 9}), "-anchor", "w"});
  tk({"pack", status_label(), "-side", "left", "-fill", "x", "-expand", 1, "-padx", 10, "-pady", 4});
  commands_.push_back(std::make_unique<tk::Command>(tk, [this] { close(); }));
  tk({"ttk::button", disconnect_button(), "-text", "Disconnect", "-command", *commands_.back()});
  tk({"pack", disconnect_button(), "-side", "right", "-padx", 6, "-pady", 3});
  tk({"canvas", canvas(), "-background", "black", "-highlightthickness", 0});
  tk({"pack", canvas(), "-side", "top", "-fill", "both", "-expand", 1});
}

SessionWindow::~SessionWindow() = default;

// The handler's arguments arrive in the order of substitutions: with %b, %x, %y, a[0] is the
// button and a[1] and a[2] the position. A list and its handler must change together.
void SessionWindow::bind(const std::string& event, std::function<tk::Obj(std::span<Tcl_Obj* const>)> fn,
                         std::initializer_list<std::string_view> substitutions, bool result_to_toolkit) {
  commands_.push_back(std::make_unique<tk::Command>(tk_, std::move(fn)));
  tk_({"bind", canvas(), event, tk::binding(*commands_.back(), substitutions, result_to_toolkit)});
}

void SessionWindow::start(const json& first_msg) {
  auto num = [this](Tcl_Obj* o) { return tk::Obj(o).as_int(tk_); };
  auto real = [this](Tcl_Obj* o) { return tk::Obj(o).as_double(tk_); };
  auto pointer = [=](std::span<Tcl_Obj* const> a) {
    Event e;
    e.num = num(a[0]);
    e.x = real(a[1]);
    e.y = real(a[2]);
    return e;
  };
  bind("<Motion>",
       [=, this](auto a) {
         Event e;
         e.x = real(a[0]);
         e.y = real(a[1]);
         on_motion(e);
         return tk::Obj();
       },
       {"%x", "%y"});
  bind("<ButtonPress>",
       [=, this](auto a) {
         on_press(pointer(a));
         return tk::Obj();
       },
       {"%b", "%x", "%y"});
  bind("<ButtonRelease>",
       [=, this](auto a) {
         _button(pointer(a), "up");
         return tk::Obj();
       },
       {"%b", "%x", "%y"});
  bind("<MouseWheel>",
       [=, this](auto a) {
         Event e;
         e.delta = num(a[0]);
         on_wheel(e);
         return tk::Obj();
       },
       {"%D"});
  // The only bindings that return their result to Tk: the "break" from on_key stops the event
  // there, so that Tab, for one, does not also move the local focus.
  for (auto [event, action] : {std::pair{"<KeyPress>", "down"}, {"<KeyRelease>", "up"}})
    bind(
        event,
        [this, action = std::string(action)](auto a) {
          Event e;
          e.keysym = tk::Obj(a[0]).str();
          e.chr = tk::Obj(a[1]).str();
          return tk::Obj(on_key(e, action));
        },
        {"%K", "%A"}, true);
  bind("<Configure>",
       [this](auto) {
         redraw();
         return tk::Obj();
       },
       {});

  commands_.push_back(std::make_unique<tk::Command>(tk_, [this] { close(); }));
  tk_({"wm", "protocol", win_, "WM_DELETE_WINDOW", *commands_.back()});

  // The window's end releases this object, but never from inside one of its
  // own callbacks: later, when idle, or with the interpreter if that goes first.
  commands_.push_back(std::make_unique<tk::Command>(tk_, [this](std::span<Tcl_Obj* const> a) {
    // A toplevel's bindings also see the events of its children, so the Destroy of the canvas or a
    // button arrives here too; only the window's own may start the release.
    if (!gone_ && tk::Obj(a[0]).str() == win_) {
      gone_ = true;
      release_ = tk_.when_idle([this] {
        // The interpreter's hook holds a raw this, so it must be cancelled before the object goes.
        tk_.cancel(with_interp_);
        self_.reset();
      });
    }
    return tk::Obj();
  }));
  tk_({"bind", win_, "<Destroy>", tk::binding(*commands_.back(), {"%W"})});
  with_interp_ = tk_.when_deleted([this] {  // a pending release goes with the interpreter
    gone_ = true;
    self_.reset();
  });

  link_->start(first_msg);
  schedule_poll();
}

// The timer holds a weak pointer: it neither prolongs the object's life nor touches it after the
// release, and the lock keeps it alive while poll() runs.
void SessionWindow::schedule_poll() {
  tk_.after(POLL_MS, [w = weak_from_this()] {
    if (auto s = w.lock()) s->poll();
  });
}

void SessionWindow::poll() {
  if (gone_ || link_->closed()) return;  // for good
  if (auto data = link_->take_latest(); data && !data->empty()) {
    try {
      const auto [cw, ch] = canvas_px();
      if (decoder_.decode({reinterpret_cast<const std::uint8_t*>(data->data()), data->size()}, cw, ch) && draw())
        ++frames_shown_;
    } catch (const std::exception&) {
      // skipped: the previous picture stays
    }
  }
  while (auto text = link_->next_status()) status_var_->set(*text);
  schedule_poll();
}

std::pair<int, int> SessionWindow::canvas_px() {
  return {tk_({"winfo", "width", canvas()}).as_int(tk_), tk_({"winfo", "height", canvas()}).as_int(tk_)};
}

void SessionWindow::redraw() { draw(); }

bool SessionWindow::draw() {
  if (gone_ || !decoder_.has_image()) return false;
  try {
    const auto [cw, ch] = canvas_px();
    auto b = fit_box(decoder_.width(), decoder_.height(), cw, ch);
    if (!b) return false;
    // One photo for the window's life: the item keeps showing it, and Tk
    // redraws only the rows the put changed.
    if (!tkimg_) tkimg_ = std::make_unique<tk::Photo>(tk_);
    decoder_.put(*tkimg_, b->dw, b->dh);
    if (!img_item_)
      img_item_ = tk_({canvas(), "create", "image", b->ox, b->oy, "-anchor", "nw", "-image", *tkimg_}).str();
    else if (b->ox != box_->ox || b->oy != box_->oy) tk_({canvas(), "coords", *img_item_, b->ox, b->oy});
    // Set in the same pass that creates the item, so once img_item_ exists box_ does too, which
    // the offset comparison above relies on.
    box_ = b;
    return true;
  } catch (const std::exception&) {
    // a failed drawing is skipped; the previous picture stays
    return false;
  }
}

std::optional<std::pair<double, double>> SessionWindow::norm(const Event& e) const {
  if (!box_) return std::nullopt;
  return norm_point(*box_, e.x, e.y);
}

void SessionWindow::on_motion(const Event& e) {
  const double now = clock_();
  // At 60 Hz the gap is about 16.7 ms: after a move at 10.000 s one at 10.010 is dropped and one
  // at 10.017 passes. Dropped moves are not sent later; presses and releases bring their own
  // position.
  if (now - last_motion_ < 1.0 / MOTION_HZ) return;
  last_motion_ = now;  // outside the picture too
  if (auto p = norm(e)) link_->send(json{{"type", "mouse"}, {"action", "move"}, {"x", p->first}, {"y", p->second}});
}

void SessionWindow::on_press(const Event& e) {
  // The key bindings sit on the canvas, so keys reach the session only while it has the focus.
  tk_({"focus", canvas()});
  _button(e, "down");
}

void SessionWindow::_button(const Event& e, const std::string& action) {
  // Tk on X11 reports wheel notches as buttons 4 (up) and 5 (down). Only the press counts; sending
  // the release too would scroll twice per notch.
  if (e.num == 4 || e.num == 5) {
    if (action == "down") link_->send(json{{"type", "scroll"}, {"dy", e.num == 4 ? 1 : -1}});
    return;
  }
  auto p = norm(e);
  if (!p) return;
  auto it = MOUSE_BUTTONS.find(e.num);
  link_->send(json{{"type", "mouse"},
                   {"action", action},
                   {"button", it == MOUSE_BUTTONS.end() ? std::string("left") : it->second},
                   {"x", p->first},
                   {"y", p->second}});
}

void SessionWindow::on_wheel(const Event& e) {
  // One wheel notch is 120: 240 gives 2, -120 gives -1, and 60 truncates to 0 and sends nothing.
  const auto steps = static_cast<int>(std::trunc(e.delta / 120.0));
  if (steps != 0) link_->send(json{{"type", "scroll"}, {"dy", steps}});
}

std::string SessionWindow::on_key(const Event& e, const std::string& action) {
  link_->send(json{{"type", "key"}, {"action", action}, {"keysym", e.keysym}, {"char", e.chr}});
  return "break";
}

// A WM_DELETE_WINDOW handler replaces Tk's own destroying, so the window must be destroyed here.
// The Destroy handler runs inside that call but puts the release off until idle, so this object
// outlives the button or window-manager callback that came here.
void SessionWindow::close() {
  link_->close_connection();
  try {
    tk_({"destroy", win_});
  } catch (const tk::TclError&) {
    // already gone
  }
}

}  // namespace vyn
