// A small typed bridge to Tcl/Tk. Every command is a list of Tcl_Obj words run
// with Tcl_EvalObjv: data never becomes script text, so a name such as
// "[exit]" or "$x {" is shown as it is and runs nothing. Texts are real UTF-8
// on the C++ side (NUL and characters beyond U+FFFF included).
#pragma once
#include <tcl.h>  // not <tk.h>: its X11 macros (None, Bool, Status) leak into every user

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vyn::tk {

struct TclError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Interp;

// One reference to a Tcl value.
class Obj {
 public:
  Obj() noexcept = default;
  Obj(Tcl_Obj* o) noexcept;  // NOLINT: adopts a value Tcl handed out
  Obj(std::string_view utf8);
  Obj(const char* utf8) : Obj(std::string_view(utf8)) {}
  Obj(const std::string& utf8) : Obj(std::string_view(utf8)) {}
  Obj(int v);
  Obj(long long v);
  Obj(double v);
  static Obj list(std::span<const Obj> items);
  static Obj list(std::initializer_list<Obj> items) { return list(std::span(items.begin(), items.size())); }

  Obj(const Obj& o) noexcept;
  Obj(Obj&& o) noexcept;
  Obj& operator=(Obj o) noexcept;
  ~Obj();

  Tcl_Obj* get() const noexcept { return o_; }
  explicit operator bool() const noexcept { return o_ != nullptr; }
  std::string str() const;  // real UTF-8
  // Tcl's readings of the value; each throws TclError when it reads as no such thing.
  int as_int(const Interp& in) const;
  double as_double(const Interp& in) const;
  bool as_bool(const Interp& in) const;
  std::vector<Obj> elements(const Interp& in) const;

 private:
  Tcl_Obj* o_ = nullptr;
};

// Real UTF-8 to and from Tcl's internal form.
std::string from_tcl(Tcl_Obj* o);
std::string from_tcl(const char* s, int len);

// A Tcl interpreter with Tk loaded; owns the toolkit root window ".".
class Interp {
 public:
  Interp();  // throws TclError when Tcl or Tk cannot start (no display)
  ~Interp();
  Interp(const Interp&) = delete;
  Interp& operator=(const Interp&) = delete;

  Tcl_Interp* raw() const noexcept { return in_; }

  // Runs one command given as its words; throws TclError with Tcl's message.
  Obj call(std::span<const Obj> words);
  Obj operator()(std::initializer_list<Obj> words) { return call(std::span(words.begin(), words.size())); }

  // Calls fn once, ms milliseconds from now, on this thread's event loop.
  // Pending timers are cancelled with the interpreter.
  void after(int ms, std::function<void()> fn);

  // Calls fn once, the next time the event loop is idle, unless cancelled
  // first. Pending calls are cancelled with the interpreter.
  enum class IdleCall : std::uint64_t {};
  IdleCall when_idle(std::function<void()> fn);
  // Calls fn while the interpreter is being deleted, unless cancelled first.
  // The interpreter can then no longer run commands.
  enum class DeleteHook : std::uint64_t {};
  DeleteHook when_deleted(std::function<void()> fn);
  // Either does nothing once the call has been made or cancelled.
  void cancel(IdleCall call);
  void cancel(DeleteHook hook);

  bool exists(std::string_view window);
  bool has_root() const;         // false once "." has been destroyed
  void update();                 // "update": pending events and idle tasks
  bool do_one_event(bool wait);  // one event of the loop; false when none was ready
  void main_loop();              // until every main window is gone

 private:
  struct Timer {
    Interp* owner;
    std::function<void()> fn;
    Tcl_TimerToken token;
  };
  static void fire(ClientData cd);
  struct Hook {
    Interp* owner;
    std::uint64_t id;
    std::function<void()> fn;
  };
  static void run_idle(ClientData cd);
  static void run_deleted(ClientData cd, Tcl_Interp* in);
  static void run_hook(std::list<Hook>& hooks, Hook* h);

  Tcl_Interp* in_ = nullptr;
  std::list<Timer> timers_;
  std::list<Hook> idle_, deleted_;
  std::uint64_t last_hook_ = 0;
};

// A C++ callable reachable from Tcl as a command (widget -command options,
// bindings). The command is deleted with this object.
class Command {
 public:
  using Fn = std::function<Obj(std::span<Tcl_Obj* const> args)>;  // args after the name
  Command(Interp& in, Fn fn);
  Command(Interp& in, std::function<void()> fn);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  const std::string& name() const noexcept { return name_; }
  operator Obj() const { return Obj(name_); }  // NOLINT

 private:
  static int invoke(ClientData cd, Tcl_Interp* in, int objc, Tcl_Obj* const objv[]);
  static void deleted(ClientData cd);

  Tcl_Interp* in_;
  Fn fn_;
  std::string name_;
  Tcl_Command token_ = nullptr;
};

// The script of an event binding that calls cmd with Tk's substitutions (such
// as "%x" or "%K") as its arguments, built as a list: each substitution is one
// word, whatever text it stands for. With breaks, the event goes on to no
// later binding when cmd returns "break", as with Tk's own break.
Obj binding(const Command& cmd, std::initializer_list<std::string_view> substitutions = {}, bool breaks = false);

// A global Tcl variable for -textvariable options.
class Var {
 public:
  explicit Var(Interp& in, std::string_view initial = "");
  ~Var();
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;

  void set(std::string_view utf8);
  std::string get() const;
  const std::string& name() const noexcept { return name_; }
  operator Obj() const { return Obj(name_); }  // NOLINT

  // Called on the UI thread with the new text after every write, whoever made it.
  void on_write(std::function<void(const std::string&)> fn);

 private:
  static char* traced(ClientData cd, Tcl_Interp* in, const char* n1, const char* n2, int flags);

  Tcl_Interp* in_;
  std::string name_;
  std::function<void(const std::string&)> on_write_;
};

// A photo image that can be filled from a pixel buffer without copies in Tcl.
class Photo {
 public:
  explicit Photo(Interp& in);
  ~Photo();
  Photo(const Photo&) = delete;
  Photo& operator=(const Photo&) = delete;

  const std::string& name() const noexcept { return name_; }
  operator Obj() const { return Obj(name_); }  // NOLINT

  // Replaces the picture; pixels are 4 bytes each (R, G, B and one unused or
  // alpha byte), rows pitch bytes apart.
  void put_rgbx(const unsigned char* pixels, int w, int h, int pitch);
  void put_rgb(const unsigned char* pixels, int w, int h, int pitch);
  // Replaces the picture with opaque pixels (R, G, B and an ignored byte).
  // At an unchanged size only the runs of rows that differ from what the
  // photo holds are handed to Tk, which then converts, sends and redraws no
  // more than those. Returns how many rows were handed over. Rows compare
  // cheapest with the fourth byte 255, as the photo keeps it.
  int put_opaque(const unsigned char* pixels, int w, int h, int pitch);
  int width() const;
  int height() const;

 private:
  void put(void* block);
  Interp& in_;
  std::string name_;
  void* handle_ = nullptr;  // Tk_PhotoHandle
};

// tk_messageBox; returns the answer ("yes", "no", "ok").
struct MessageBox {
  std::string title;
  std::string message;
  std::string type = "ok";    // ok, yesno
  std::string icon = "info";  // info, warning, error, question
  std::string parent = ".";
};
std::string message_box(Interp& in, const MessageBox& box);

}  // namespace vyn::tk
