// The account owner's second factor: whether the relay demands it, the grant,
// and the YubiKey dialog.
#include "base/text.h"
#include "credential.h"
#include "grant_lifetime.h"
#include "relay_call.h"
#include "relay_reply.h"
#include "settings.h"
#include "tech_app.h"

namespace vyn {
using tk::Obj;

struct OwnerDialog {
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

bool TechApp::is_owner() const {
  if (token.empty()) return false;
  json claims = payload(token);
  auto it = claims.find("tier");
  return it != claims.end() && it->is_string() && it->get<std::string>() == "owner";
}

void TechApp::drop_grant() {
  set_grant("", 0.0);
  yk_var->set("");
}

void TechApp::need_key() {
  yk_required = true;
  drop_grant();
}

void TechApp::_whoami(std::shared_ptr<AppLink> link, std::string url) {
  json reply;
  try {
    reply = relay_call(link->tech_msg("whoami"), 15, url);
  } catch (const std::exception&) {
    return;
  }
  if (reply_type(reply) != "ok") return;
  bool required = truthy(reply.value("yubikey", json()));
  link->post([link, required] { link->app().yk_required = required; });
}

void TechApp::owner_ok(std::function<void()> then) {
  if (!is_owner() || !yk_required || (!grant.empty() && grant_exp > now() + 30)) {
    then();
    return;
  }
  auto& tk = *in_;
  static unsigned serial = 0;
  auto d = std::make_shared<OwnerDialog>();
  d->path = ".yubikey" + std::to_string(++serial);
  d->msg = std::make_unique<tk::Var>(tk);
  dialogs[d->path] = d;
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
  tk({"ttk::label", top + ".msg", "-textvariable", *d->msg, "-foreground", "#b00020", "-wraplength", 300,
      "-anchor", "center"});
  tk({"pack", top + ".msg", "-padx", 24, "-fill", "x"});
  tk({"bind", top + ".msg", "<Configure>", cmd(wrap_to_width(tk, top + ".msg"))});
  tk({"ttk::button", top + ".cancel", "-text", "Cancel", "-command", cmd([this, top] {
        try {
          (*in_)({"destroy", top});
        } catch (const tk::TclError&) {
        }
      })});
  tk({"pack", top + ".cancel", "-pady", Obj::list({4, 14})});

  // submit: the entry's text without any white space, then the check on a worker.
  std::weak_ptr<OwnerDialog> weak = d;
  tk({"bind", entry, "<Return>", cmd([this, weak, entry, then] {
        auto dlg = weak.lock();
        if (!dlg) return;
        std::string otp = text::remove_spaces((*in_)({entry, "get"}).str());
        (*in_)({entry, "delete", 0, "end"});
        if (text::length(otp) < 32) {
          dlg->msg->set("Click in the box, then touch the key.");
          return;
        }
        dlg->msg->set("Checking\u2026");
        // work: the yubikey exchange. The worker holds no toolkit object: what it
        // shows goes back through the UI queue and finds the dialog by its path.
        bg([link = link_, url = relay_url_, otp, path = dlg->path, then] {
          auto show = [&](std::string text) {
            link->post([link, path, text] {
              auto& dialogs = link->app().dialogs;
              if (auto it = dialogs.find(path); it != dialogs.end()) it->second->msg->set(text);
            });
          };
          json reply;
          try {
            reply = relay_call(link->tech_msg("yubikey", json{{"otp", otp}}), 25, url);
          } catch (const std::exception& e) {
            show(std::string("Cannot reach the VYN server: ") + e.what());
            return;
          }
          if (reply_type(reply) == "grant" && reply.contains("grant")) {
            // ok: store the grant, show its end, close the dialog, then the owner's step.
            link->post([link, reply, path, then] {
              TechApp& app = link->app();
              const json& g = reply["grant"];
              app.set_grant(g.is_string() ? g.get<std::string>() : text_of(g),
                            app.now() + static_cast<double>(grant_lifetime(reply)));
              auto until = text::local_time(app.grant_exp, "%H:%M");
              app.yk_var->set(until ? "YubiKey \u2713 until " + *until : "YubiKey \u2713");
              try {
                app.tk()({"destroy", path});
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
  tk({"bind", top, "<Destroy>", cmd([this, top] { in_->after(0, [this, top] { dialogs.erase(top); }); })});
  tk({"focus", entry});
  take_grab(tk, top, 100);
}

}  // namespace vyn
