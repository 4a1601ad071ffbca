// The window of one remote session: status bar, the remote screen on a
// canvas, and the technician's pointer, buttons, wheel and keys turned into
// input messages. UI thread only; the network half is a SessionLink.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/tk.h"
#include "vyn_tech/frame.h"
#include "vyn_tech/session_link.h"

namespace vyn {

class SessionWindow : public std::enable_shared_from_this<SessionWindow> {
 public:
  // A toolkit event as the handlers see it.
  struct Event {
    double x = 0, y = 0;  // canvas pixels
    int num = 0;          // button number
    int delta = 0;        // wheel
    std::string keysym, chr;
  };
  using Clock = std::function<double()>;  // monotonic, seconds

  // Builds the window and starts the session. The object lives as long as its
  // window (the window's destruction, or the interpreter's, releases it); the
  // weak pointer is for those who want to look at it meanwhile.
  static std::weak_ptr<SessionWindow> open(tk::Interp& in, std::string title, json first_msg,
                                           std::shared_ptr<SessionLink> link, Clock clock = {});

  ~SessionWindow();
  SessionWindow(const SessionWindow&) = delete;
  SessionWindow& operator=(const SessionWindow&) = delete;

  void poll();
  void redraw();
  std::optional<std::pair<double, double>> norm(const Event& e) const;
  void on_motion(const Event& e);
  void on_press(const Event& e);
  void _button(const Event& e, const std::string& action);
  void on_wheel(const Event& e);
  std::string on_key(const Event& e, const std::string& action);
  void close();

  // Widget paths and state, for the tests.
  const std::string& win() const { return win_; }
  std::string canvas() const { return win_ + ".canvas"; }
  std::string status_label() const { return win_ + ".bar.status"; }
  std::string disconnect_button() const { return win_ + ".bar.disconnect"; }
  const std::optional<Box>& box() const { return box_; }
  const std::optional<std::string>& img_item() const { return img_item_; }
  std::string status() const { return status_var_->get(); }
  const FrameDecoder& last_img() const { return decoder_; }
  int frames_shown() const { return frames_shown_; }  // images from the poll drawn so far

  static constexpr int POLL_MS = 15;

 private:
  struct Private {};

 public:
  SessionWindow(Private, tk::Interp& in, const std::string& title, std::shared_ptr<SessionLink> link, Clock clock);

 private:
  void start(const json& first_msg);
  void schedule_poll();
  std::pair<int, int> canvas_px();
  bool draw();  // redraw; false when nothing was drawn
  void bind(const std::string& event, std::function<tk::Obj(std::span<Tcl_Obj* const>)> fn,
            std::initializer_list<std::string_view> substitutions, bool result_to_toolkit = false);

  tk::Interp& tk_;
  std::string win_;
  std::shared_ptr<SessionLink> link_;
  Clock clock_;
  FrameDecoder decoder_;  // holds last_img
  std::unique_ptr<tk::Photo> tkimg_;
  std::optional<std::string> img_item_;
  std::optional<Box> box_;
  int frames_shown_ = 0;
  double last_motion_ = 0.0;
  std::unique_ptr<tk::Var> status_var_;
  std::vector<std::unique_ptr<tk::Command>> commands_;
  bool gone_ = false;                     // the window has been destroyed
  tk::Interp::IdleCall release_{};        // the release after the window's end
  tk::Interp::DeleteHook with_interp_{};  // the release with the interpreter
  std::shared_ptr<SessionWindow> self_;   // the window's hold on this object
};

}  // namespace vyn
