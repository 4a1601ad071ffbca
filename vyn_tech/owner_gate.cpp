#include "vyn_tech/owner_gate.h"

#include "base/text.h"
#include "vyn_tech/relay_call.h"
#include "vyn_tech/relay_reply.h"
#include "vyn_tech/settings.h"
#include "vyn_tech/wrap_to_width.h"

namespace vyn {
using tk::Obj;

struct OwnerGate::Dialog {
  std::string path;
  std::unique_ptr<tk::Var> msg;
  std::vector<std::unique_ptr<tk::Command>> commands;
};

namespace {

// Takes the application's input grab for the dialog. While a mouse button is down (the dialog opened by a
// double-click) the toolkit makes the grab global, which X refuses until the window is viewable: it is
// tried again every 20 ms, up to tries times, from the event loop rather than a nested one.
void take_grab(tk::Interp& tk, const std::string& top, int tries) {
  try {
    tk({"grab", "set", top});
    return;
  } catch (const tk::TclError&) {
  }
  if (tries <= 1) return;
  tk.after(20, [&tk, top, tries] {
    if (tk.exists(top)) take_grab(tk, top, tries - 1);
  });
}

}  // namespace

OwnerGate::OwnerGate(tk::Interp& tk, std::shared_ptr<AppLink> link, const std::string& token, Clock clock,
                     tk::Var& yk_var)
    : tk_(tk), link_(std::move(link)), clock_(std::move(clock)), yk_var_(yk_var), state_(token) {}

OwnerGate::~OwnerGate() = default;

void OwnerGate::set_grant(std::string grant, double expires) {
  link_->set_grant(grant);
  state_.set_grant(std::move(grant), expires);
}

void OwnerGate::drop_grant() {
  set_grant("", 0.0);
  yk_var_.set("");
}

void OwnerGate::need_key() {
  state_.set_yk_required(true);
  drop_grant();
}

void OwnerGate::_whoami(std::shared_ptr<AppLink> link, OwnerGate* gate) {
  json reply;
  try {
    reply = relay_call(link->tech_msg("whoami"), 15, link->relay_url());
  } catch (const std::exception&) {
    return;
  }
  if (reply_type(reply) != "ok") return;
  bool required = truthy(reply.value("yubikey", json()));
  link->post([gate, required] { gate->set_yk_required(required); });
}

void OwnerGate::owner_ok(std::function<void()> then) {
  if (!needs_key(kOwnerActionMargin)) {
    then();
    return;
  }
  auto& tk = tk_;
  static unsigned serial = 0;
  auto d = std::make_shared<Dialog>();
  d->path = ".yubikey" + std::to_string(++serial);
  d->msg = std::make_unique<tk::Var>(tk);
  dialogs_[d->path] = d;
  auto cmd = [&](std::function<void()> fn) -> Obj {
    d->commands.push_back(std::make_unique<tk::Command>(tk, std::move(fn)));
    return *d->commands.back();
  };
  const std::string top = d->path, entry = top + ".otp";

  tk({"toplevel", top});
  tk({"wm", "title", top, "YubiKey"});
  tk({"wm", "transient", top, "."});
  tk({"wm", "resizable", top, 0, 0});
  tk({"ttk::label", top + ".head", "-text", "Owner login", "-font", Obj::list({UI_FONT, 12, "bold"})});
  tk({"pack", top + ".head", "-padx", 24, "-pady", Obj::list({18, 4})});
  tk({"ttk::label", top + ".hint", "-text", "Insert your YubiKey and touch it."});
  tk({"pack", top + ".hint", "-padx", 24});
  tk({"ttk::entry", entry, "-width", 34, "-show", "\u2022"});
  tk({"pack", entry, "-padx", 24, "-pady", 12});
  tk({"ttk::label", top + ".msg", "-textvariable", *d->msg, "-foreground", "#b00020", "-wraplength", 300, "-anchor",
      "center"});
  tk({"pack", top + ".msg", "-padx", 24, "-fill", "x"});
  tk({"bind", top + ".msg", "<Configure>", cmd(wrap_to_width(tk, top + ".msg"))});
  tk({"ttk::button", top + ".cancel", "-text", "Cancel", "-command", cmd([this, top] {
        try {
          tk_({"destroy", top});
        } catch (const tk::TclError&) {
        }
      })});
  tk({"pack", top + ".cancel", "-pady", Obj::list({4, 14})});

  // submit: the entry's text without any white space, then the check on a worker.
  std::weak_ptr<Dialog> weak = d;
  tk({"bind", entry, "<Return>", cmd([this, weak, entry, then] {
        auto dlg = weak.lock();
        if (!dlg) return;
        std::string otp = text::remove_spaces(tk_({entry, "get"}).str());
        tk_({entry, "delete", 0, "end"});
        if (text::length(otp) < 32) {
          dlg->msg->set("Click in the box, then touch the key.");
          return;
        }
        dlg->msg->set("Checking\u2026");
        // work: the yubikey exchange. The worker holds no toolkit object: what it
        // shows goes back through the UI queue and finds the dialog by its path.
        bg([link = link_, gate = this, otp, path = dlg->path, then] {
          auto show = [&](std::string text) {
            link->post([gate, path, text] {
              if (auto it = gate->dialogs_.find(path); it != gate->dialogs_.end()) it->second->msg->set(text);
            });
          };
          json reply;
          try {
            reply = relay_call(link->tech_msg("yubikey", json{{"otp", otp}}), 25, link->relay_url());
          } catch (const std::exception& e) {
            show(std::string("Cannot reach the VYN server: ") + e.what());
            return;
          }
          if (reply_type(reply) == "grant" && reply.contains("grant")) {
            // ok: store the grant, show its end, close the dialog, then the owner's step.
            link->post([gate, reply, path, then] {
              gate->set_grant(text_of(reply["grant"]), gate->clock_() + static_cast<double>(grant_lifetime(reply)));
              auto until = text::local_time(gate->state_.grant_exp(), "%H:%M");
              gate->yk_var_.set(until ? "YubiKey \u2713 until " + *until : "YubiKey \u2713");
              try {
                gate->tk_({"destroy", path});
              } catch (const tk::TclError&) {
              }
              then();
            });
            return;
          }
          show(reply_message(reply, "YubiKey check failed."));
        });
      })});

  // The dialog's callbacks go with its window (Cancel, the title bar, ok).
  tk({"bind", top, "<Destroy>", cmd([this, top] { tk_.after(0, [this, top] { dialogs_.erase(top); }); })});
  tk({"focus", entry});
  take_grab(tk, top, 100);
}

}  // namespace vyn
