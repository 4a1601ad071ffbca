/*
 * Carries text, values, commands, variables, timers and images between C++ and Tcl/Tk, and turns
 * Tcl's error results into TclError. Text crosses through to_tcl and from_tcl, Obj holds one
 * counted reference to the value, and Interp::call runs a list of such values as one command. Tcl
 * calls back through static functions that receive a raw pointer to a list node or to an object.
 * That pointer must stay valid until Tcl has dropped it, so nodes live in std::list and teardown
 * withdraws them from Tcl before it frees them.
 */
#include "tk.h"

#include <tk.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform.h"

namespace vyn::tk {
namespace {

// Tcl_FindExecutable has to run before other Tcl calls, so the first use does both steps. The
// handle is kept for the life of the process.
Tcl_Encoding utf8_encoding() {
  static Tcl_Encoding enc = [] {
    Tcl_FindExecutable(nullptr);
    return Tcl_GetEncoding(nullptr, "utf-8");
  }();
  return enc;
}

// Bytes 1 to 127 are the same in UTF-8 and in Tcl's internal form, so such text needs no
// conversion. NUL is excluded because Tcl stores it as the two bytes C0 80. Empty text counts as
// plain.
bool plain_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c == 0 || c >= 0x80) return false;
  return true;
}

// The three bytes 41 00 42 become the four bytes 41 C0 80 42. The returned value has no reference
// yet: the Obj built from it takes the first.
Tcl_Obj* to_tcl(std::string_view s) {
  if (plain_ascii(s)) return Tcl_NewStringObj(s.data(), static_cast<int>(s.size()));
  Tcl_DString ds;
  Tcl_ExternalToUtfDString(utf8_encoding(), s.data(), static_cast<int>(s.size()), &ds);
  // Tcl copies the bytes here, so the buffer can be freed right after.
  Tcl_Obj* o = Tcl_NewStringObj(Tcl_DStringValue(&ds), Tcl_DStringLength(&ds));
  Tcl_DStringFree(&ds);
  return o;
}

// One counter serves all prefixes, so numbers do not repeat between them: vyn_cb1 may be followed
// by vyn_var2.
std::string fresh_name(const char* prefix) {
  static std::atomic<unsigned long> n{0};
  return std::string(prefix) + std::to_string(++n);
}

// Read this before the next command or the interpreter's deletion, since both discard the result.
std::string interp_result(Tcl_Interp* in) { return from_tcl(Tcl_GetObjResult(in)); }

}  // namespace

std::string from_tcl(const char* s, int len) {
  std::string_view v(s, static_cast<size_t>(len));
  if (plain_ascii(v)) return std::string(v);
  Tcl_DString ds;
  Tcl_UtfToExternalDString(utf8_encoding(), s, len, &ds);
  std::string out(Tcl_DStringValue(&ds), static_cast<size_t>(Tcl_DStringLength(&ds)));
  Tcl_DStringFree(&ds);
  return out;
}

std::string from_tcl(Tcl_Obj* o) {
  int len = 0;
  const char* s = Tcl_GetStringFromObj(o, &len);
  return from_tcl(s, len);
}

// ---- Obj

Obj::Obj(Tcl_Obj* o) noexcept : o_(o) {
  // A fresh Tcl value has a count of zero: this makes it one, and the destructor's decrement then
  // frees it. A null pointer gives an empty Obj.
  if (o_) Tcl_IncrRefCount(o_);
}
Obj::Obj(std::string_view utf8) : Obj(to_tcl(utf8)) {}
Obj::Obj(int v) : Obj(Tcl_NewIntObj(v)) {}
Obj::Obj(long long v) : Obj(Tcl_NewWideIntObj(static_cast<Tcl_WideInt>(v))) {}
Obj::Obj(double v) : Obj(Tcl_NewDoubleObj(v)) {}
Obj::Obj(const Obj& o) noexcept : Obj(o.o_) {}
Obj::Obj(Obj&& o) noexcept : o_(o.o_) { o.o_ = nullptr; }
// The parameter is already a copy or a moved value. The swap hands it the old reference, which its
// destructor releases, so assigning an Obj to itself works too.
Obj& Obj::operator=(Obj o) noexcept {
  std::swap(o_, o.o_);
  return *this;
}
Obj::~Obj() {
  if (o_) Tcl_DecrRefCount(o_);
}

// The new list takes its own reference to each item, so items may go away afterwards. No item may
// be an empty Obj.
Obj Obj::list(std::span<const Obj> items) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(items.size());
  for (const auto& i : items) raw.push_back(i.get());
  return Obj(Tcl_NewListObj(static_cast<int>(raw.size()), raw.data()));
}

std::string Obj::str() const { return o_ ? from_tcl(o_) : std::string(); }

// An empty Obj fails before Tcl is asked. Tcl's integer syntax applies, so "0x10" reads as 16.
int Obj::as_int(const Interp& in) const {
  int v = 0;
  if (!o_ || Tcl_GetIntFromObj(in.raw(), o_, &v) != TCL_OK)
    throw TclError("expected an integer, got \"" + str() + "\"");
  return v;
}

double Obj::as_double(const Interp& in) const {
  double v = 0;
  if (!o_ || Tcl_GetDoubleFromObj(in.raw(), o_, &v) != TCL_OK)
    throw TclError("expected a number, got \"" + str() + "\"");
  return v;
}

// Tcl also takes words such as "yes", "off" and "true", and any nonzero number as true.
bool Obj::as_bool(const Interp& in) const {
  int v = 0;
  if (!o_ || Tcl_GetBooleanFromObj(in.raw(), o_, &v) != TCL_OK)
    throw TclError("expected a boolean, got \"" + str() + "\"");
  return v != 0;
}

std::vector<Obj> Obj::elements(const Interp& in) const {
  int n = 0;
  Tcl_Obj** items = nullptr;
  if (!o_ || Tcl_ListObjGetElements(in.raw(), o_, &n, &items) != TCL_OK) throw TclError("not a list: " + str());
  // The array belongs to the list value. Each Obj made from it takes a reference, so the elements
  // outlive a later change to the list.
  return {items, items + n};
}

// ---- Interp

Interp::Interp() {
  // Must come before Tcl_CreateInterp, because it initializes the Tcl library.
  utf8_encoding();
  in_ = Tcl_CreateInterp();
  if (Tcl_Init(in_) != TCL_OK || Tk_Init(in_) != TCL_OK) {
    // The message is copied out before the interpreter that holds it is deleted. A constructor
    // that throws gets no destructor call, so the deletion happens here.
    std::string msg = interp_result(in_);
    Tcl_DeleteInterp(in_);
    in_ = nullptr;
    throw TclError(msg);
  }
  // Errors in callbacks must not open Tk's error dialog in a program without a console.
  Tcl_CreateObjCommand(
      in_, "vyn_bgerror",
      [](ClientData, Tcl_Interp*, int objc, Tcl_Obj* const objv[]) -> int {
        if (objc > 1) std::fprintf(stderr, "background error: %s\n", Tcl_GetString(objv[1]));
        return TCL_OK;
      },
      nullptr, nullptr);
  (*this)({"interp", "bgerror", "", "vyn_bgerror"});
}

// Timers go first, because Tcl holds pointers to their nodes. Destroying "." comes while commands
// still run, so that Destroy bindings work. Idle calls go last, since the steps before may have
// queued more of them.
Interp::~Interp() {
  for (auto& t : timers_) Tcl_DeleteTimerHandler(t.token);
  timers_.clear();
  if (in_) {
    if (Tk_MainWindow(in_)) Tcl_EvalEx(in_, "destroy .", -1, TCL_EVAL_GLOBAL);
    Tcl_DeleteInterp(in_);  // runs the deletion hooks
  }
  // Idle calls belong to the thread, not to the interpreter: none may outlive it.
  for (auto& h : idle_) Tcl_CancelIdleCall(&Interp::run_idle, &h);
  idle_.clear();
}

// The caller's words keep their references during the call, so borrowed pointers are enough.
// Global evaluation makes variable names mean globals even when this runs inside a Tcl procedure's
// callback. The returned Obj holds the result after a later command replaces it.
Obj Interp::call(std::span<const Obj> words) {
  std::vector<Tcl_Obj*> raw;
  raw.reserve(words.size());
  for (const auto& w : words) raw.push_back(w.get());
  if (Tcl_EvalObjv(in_, static_cast<int>(raw.size()), raw.data(), TCL_EVAL_GLOBAL) != TCL_OK)
    throw TclError(interp_result(in_));
  return Obj(Tcl_GetObjResult(in_));
}

// The function is moved out and its node erased before it runs, so it may add timers or end the
// interpreter. Exceptions stop here because they must not unwind through Tcl's C code.
void Interp::fire(ClientData cd) {
  auto* t = static_cast<Timer*>(cd);
  Interp* owner = t->owner;
  auto fn = std::move(t->fn);
  for (auto it = owner->timers_.begin(); it != owner->timers_.end(); ++it)
    if (&*it == t) {
      owner->timers_.erase(it);
      break;
    }
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "timer: %s\n", e.what());
  }
}

// The list keeps the node's address fixed while Tcl holds it. The handler runs only from the event
// loop, so the token is stored before fire can see the node.
void Interp::after(int ms, std::function<void()> fn) {
  timers_.push_back(Timer{this, std::move(fn), nullptr});
  Timer& t = timers_.back();
  t.token = Tcl_CreateTimerHandler(ms, &Interp::fire, &t);
}

// The hook leaves its list before it runs, so that it may cancel other hooks or end its own owner.
void Interp::run_hook(std::list<Hook>& hooks, Hook* h) {
  auto fn = std::move(h->fn);
  for (auto it = hooks.begin(); it != hooks.end(); ++it)
    if (&*it == h) {
      hooks.erase(it);
      break;
    }
  try {
    fn();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "hook: %s\n", e.what());
  }
}

void Interp::run_idle(ClientData cd) {
  auto* h = static_cast<Hook*>(cd);
  run_hook(h->owner->idle_, h);
}

void Interp::run_deleted(ClientData cd, Tcl_Interp*) {
  auto* h = static_cast<Hook*>(cd);
  run_hook(h->owner->deleted_, h);
}

// Ids start at 1 and are not reused, and both hook lists draw on the same counter. A late cancel
// therefore finds nothing, where a node address could by then belong to another hook.
Interp::IdleCall Interp::when_idle(std::function<void()> fn) {
  Hook& h = idle_.emplace_back(Hook{this, ++last_hook_, std::move(fn)});
  Tcl_DoWhenIdle(&Interp::run_idle, &h);
  return IdleCall{h.id};
}

Interp::DeleteHook Interp::when_deleted(std::function<void()> fn) {
  Hook& h = deleted_.emplace_back(Hook{this, ++last_hook_, std::move(fn)});
  Tcl_CallWhenDeleted(in_, &Interp::run_deleted, &h);
  return DeleteHook{h.id};
}

void Interp::cancel(IdleCall call) {
  for (auto it = idle_.begin(); it != idle_.end(); ++it)
    if (it->id == static_cast<std::uint64_t>(call)) {
      // Tcl matches the function and the pointer together, so other pending hooks stay. It must
      // forget the pointer before the node is erased.
      Tcl_CancelIdleCall(&Interp::run_idle, &*it);
      idle_.erase(it);
      return;
    }
}

void Interp::cancel(DeleteHook hook) {
  for (auto it = deleted_.begin(); it != deleted_.end(); ++it)
    if (it->id == static_cast<std::uint64_t>(hook)) {
      Tcl_DontCallWhenDeleted(in_, &Interp::run_deleted, &*it);
      deleted_.erase(it);
      return;
    }
}

bool Interp::exists(std::string_view window) { return (*this)({"winfo", "exists", Obj(window)}).as_bool(*this); }

bool Interp::has_root() const { return Tk_MainWindow(in_) != nullptr; }

void Interp::update() { (*this)({"update"}); }

bool Interp::do_one_event(bool wait) {
  return Tcl_DoOneEvent(wait ? TCL_ALL_EVENTS : TCL_ALL_EVENTS | TCL_DONT_WAIT) != 0;
}

void Interp::main_loop() { Tk_MainLoop(); }

// ---- Command

Command::Command(Interp& in, Fn fn) : in_(in.raw()), fn_(std::move(fn)), name_(fresh_name("vyn_cb")) {
  // Tcl keeps this as its client data, so the object must stay at its address. The token still
  // finds the command if a script renames it.
  token_ = Tcl_CreateObjCommand(in_, name_.c_str(), &Command::invoke, this, &Command::deleted);
}

Command::Command(Interp& in, std::function<void()> fn)
    : Command(in, Fn([f = std::move(fn)](std::span<Tcl_Obj* const>) {
                // An empty Obj tells invoke to set no result.
                f();
                return Obj();
              })) {}

Command::~Command() {
  // When Tcl removes the command itself, deleted clears token_. It is tested first so that in_ is
  // not touched once the command is gone.
  if (token_ && !Tcl_InterpDeleted(in_)) Tcl_DeleteCommandFromToken(in_, token_);
}

// objv[0] is the command's own name and is left out: "vyn_cb1 10 20" gives two arguments. An
// exception becomes a Tcl error with its text as the result.
int Command::invoke(ClientData cd, Tcl_Interp* in, int objc, Tcl_Obj* const objv[]) {
  auto* self = static_cast<Command*>(cd);
  try {
    Obj r = self->fn_(std::span<Tcl_Obj* const>(objv + 1, static_cast<size_t>(objc - 1)));
    if (r) Tcl_SetObjResult(in, r.get());
    return TCL_OK;
  } catch (const std::exception& e) {
    Tcl_SetObjResult(in, Obj(e.what()).get());
    return TCL_ERROR;
  }
}

void Command::deleted(ClientData cd) { static_cast<Command*>(cd)->token_ = nullptr; }

// ---- bindings

Obj binding(const Command& cmd, std::initializer_list<std::string_view> substitutions, bool breaks) {
  std::vector<Obj> words;
  // The lambda is fixed text: only the words after it vary, and they stay words.
  if (breaks) words = {"apply", "{args} {if {[{*}$args] eq {break}} {return -code break}}"};
  // Without breaks the list reads "vyn_cb1 %x". With breaks the lambda comes first, runs those
  // words as a command and turns the result "break" into Tcl's break code.
  words.push_back(cmd);
  for (auto s : substitutions) words.emplace_back(s);
  return Obj::list(words);
}

// ---- Var

Var::Var(Interp& in, std::string_view initial) : in_(in.raw()), name_(fresh_name("vyn_var")) { set(initial); }

Var::~Var() {
  if (Tcl_InterpDeleted(in_)) return;
  if (on_write_) Tcl_UntraceVar(in_, name_.c_str(), TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, &Var::traced, this);
  Tcl_UnsetVar(in_, name_.c_str(), TCL_GLOBAL_ONLY);
}

// The write fires the trace, so a function given to on_write runs before set returns.
void Var::set(std::string_view utf8) {
  Obj v(utf8);
  Tcl_SetVar2Ex(in_, name_.c_str(), nullptr, v.get(), TCL_GLOBAL_ONLY);
}

std::string Var::get() const {
  Tcl_Obj* o = Tcl_GetVar2Ex(in_, name_.c_str(), nullptr, TCL_GLOBAL_ONLY);
  return o ? from_tcl(o) : std::string();
}

// The trace is installed once; later calls only replace the function. The function is also called
// at once with the current text, so a listener needs no separate first read.
void Var::on_write(std::function<void(const std::string&)> fn) {
  if (!on_write_) Tcl_TraceVar(in_, name_.c_str(), TCL_GLOBAL_ONLY | TCL_TRACE_WRITES, &Var::traced, this);
  on_write_ = std::move(fn);
  on_write_(get());
}

char* Var::traced(ClientData cd, Tcl_Interp*, const char*, const char*, int) {
  auto* self = static_cast<Var*>(cd);
  if (self->on_write_) self->on_write_(self->get());
  return nullptr;
}

// ---- Photo

Photo::Photo(Interp& in) : in_(in), name_(in({"image", "create", "photo"}).str()) {
  handle_ = Tk_FindPhoto(in_.raw(), name_.c_str());
  if (!handle_) throw TclError("photo image " + name_ + " not found");
  // A put sends the whole changed area to the X server at once; with the
  // usual socket buffer a busy server leaves the program waiting on it.
  Tk_Window main = Tk_MainWindow(in_.raw());
  // The socket exists only with X11, so the windowing system is checked before the display is read
  // as an X connection.
  if (main && in({"tk", "windowingsystem"}).str() == "x11")
    platform::widen_display_socket(ConnectionNumber(Tk_Display(main)));
}

Photo::~Photo() {
  // Evaluated directly because Interp::call throws, which a destructor must not do. The temporary
  // Objs live until the whole expression ends, so the words hold through the call.
  if (!Tcl_InterpDeleted(in_.raw()))
    Tcl_EvalObjv(in_.raw(), 3,
                 std::array<Tcl_Obj*, 3>{Obj("image").get(), Obj("delete").get(), Obj(name_).get()}.data(),
                 TCL_EVAL_GLOBAL);
}

void Photo::put(void* b) {
  auto& block = *static_cast<Tk_PhotoImageBlock*>(b);
  // The size is set first because a put can enlarge a photo but not shrink it: 640x480 put over
  // 800x600 would leave old edges. COMPOSITE_SET replaces pixels instead of blending them.
  if (Tk_PhotoSetSize(in_.raw(), static_cast<Tk_PhotoHandle>(handle_), block.width, block.height) != TCL_OK ||
      Tk_PhotoPutBlock(in_.raw(), static_cast<Tk_PhotoHandle>(handle_), &block, 0, 0, block.width, block.height,
                       TK_PHOTO_COMPOSITE_SET) != TCL_OK)
    throw TclError(interp_result(in_.raw()));
}

void Photo::put_rgbx(const unsigned char* pixels, int w, int h, int pitch) {
  // Offsets 0,1,2,3 with an opaque fourth byte let Tk copy whole rows.
  Tk_PhotoImageBlock block{const_cast<unsigned char*>(pixels), w, h, pitch, 4, {0, 1, 2, 3}};
  put(&block);
}

void Photo::put_rgb(const unsigned char* pixels, int w, int h, int pitch) {
  // The alpha offset 3 lies outside a 3-byte pixel, so Tk takes the picture as opaque.
  Tk_PhotoImageBlock block{const_cast<unsigned char*>(pixels), w, h, pitch, 3, {0, 1, 2, 3}};
  put(&block);
}

int Photo::put_opaque(const unsigned char* pixels, int w, int h, int pitch) {
  // An alpha offset outside the pixel means no alpha: Tk then neither
  // rebuilds its mask of valid pixels nor rescans the whole image for
  // transparency on each put.
  Tk_PhotoImageBlock block{const_cast<unsigned char*>(pixels), w, h, pitch, 4, {0, 1, 2, 4}};
  auto handle = static_cast<Tk_PhotoHandle>(handle_);
  Tk_PhotoImageBlock held{};
  const std::size_t row = static_cast<std::size_t>(w) * 4;
  // Rows can be compared bytewise only if the photo has this size and holds tightly packed R, G,
  // B, A. Otherwise the whole picture is put and all h rows are counted.
  if (width() != w || height() != h || !Tk_PhotoGetImage(handle, &held) || !held.pixelPtr || held.pixelSize != 4 ||
      held.pitch != static_cast<int>(row) || held.offset[0] != 0 || held.offset[1] != 1 || held.offset[2] != 2 ||
      held.offset[3] != 3) {
    put(&block);
    return h;
  }
  // Only w * 4 bytes are compared, so padding up to pitch is ignored. The fourth byte takes part:
  // a value other than the photo's makes a row differ even with equal colours.
  auto differs = [&](int y) {
    return std::memcmp(pixels + static_cast<std::size_t>(y) * pitch, held.pixelPtr + y * row, row) != 0;
  };
  int rows = 0;
  for (int y = 0; y < h;) {
    if (!differs(y)) {
      ++y;
      continue;
    }
    // Neighbouring changed rows go in one put. If rows 1, 2 and 4 of 6 differ, rows 1-2 and row 4
    // make two puts and the result is 3.
    int end = y + 1;
    while (end < h && differs(end)) ++end;
    block.pixelPtr = const_cast<unsigned char*>(pixels) + static_cast<std::size_t>(y) * pitch;
    block.height = end - y;
    if (Tk_PhotoPutBlock(in_.raw(), handle, &block, 0, y, w, end - y, TK_PHOTO_COMPOSITE_SET) != TCL_OK)
      throw TclError(interp_result(in_.raw()));
    rows += end - y;
    y = end;
  }
  return rows;
}

int Photo::width() const {
  int w = 0, h = 0;
  Tk_PhotoGetSize(static_cast<Tk_PhotoHandle>(handle_), &w, &h);
  return w;
}

int Photo::height() const {
  int w = 0, h = 0;
  Tk_PhotoGetSize(static_cast<Tk_PhotoHandle>(handle_), &w, &h);
  return h;
}

// Tk runs its event loop until the user answers, so timers and callbacks may run before this
// returns.
std::string message_box(Interp& in, const MessageBox& box) {
  return in({"tk_messageBox", "-title", box.title, "-message", box.message, "-type", box.type, "-icon", box.icon,
             "-parent", box.parent})
      .str();
}

}  // namespace vyn::tk
