/*
 * Builds the unattended-computers tab and runs its buttons. An action passes the owner gate, then
 * request makes the relay call on a worker, and the answer returns through the link's queue to be
 * shown on the UI thread. Workers carry the tab as a plain pointer and use it only inside posted
 * steps, so the tab must still exist when those steps run.
 */
#include "vyn_tech/computers_tab.h"

#include "base/text.h"
#include "vyn_tech/computers_list.h"
#include "vyn_tech/relay_call.h"
#include "vyn_tech/relay_reply.h"
#include "vyn_tech/session_open.h"
#include "vyn_tech/settings.h"
#include "vyn_tech/wrap_to_width.h"

namespace vyn {
using tk::Obj;

ComputersTab::ComputersTab(tk::Interp& tk, std::shared_ptr<AppLink> link, OwnerGate& owner, Ask ask)
    : tk_(tk), link_(std::move(link)), owner_(owner), ask_(std::move(ask)) {
  // Each Command is owned by commands_, which keeps the callbacks alive after the constructor
  // returns; they capture this, so they must not outlive the tab.
  auto cmd = [this](std::function<void()> fn) -> Obj {
    commands_.push_back(std::make_unique<tk::Command>(tk_, std::move(fn)));
    return *commands_.back();
  };
  auto mono = [](int size) { return Obj::list({MONO_FONT, size}); };

  tk({"ttk::frame", w::t2, "-padding", 10});
  tk({"ttk::frame", w::bar});
  tk({"pack", w::bar, "-fill", "x"});
  // Kept in a variable because the button and the double-click on the tree share this one command.
  Obj connect = cmd([this] { connect_sel(); });
  tk({"ttk::button", w::connect, "-text", "Connect", "-command", connect});
  tk({"pack", w::connect, "-side", "left"});
  // Goes through owner_ok straight to _refresh, passing by the needs_key test in refresh, which
  // would only ask for this very click.
  tk({"ttk::button", w::refresh, "-text", "Refresh", "-command",
      cmd([this] { owner_.owner_ok([this] { _refresh(); }); })});
  tk({"pack", w::refresh, "-side", "left", "-padx", 6});
  tk({"ttk::button", w::remove, "-text", "Remove from list", "-command", cmd([this] { remove_sel(); })});
  tk({"pack", w::remove, "-side", "left"});
  // The tree column "#0" holds the name given as -text; the three named columns take -values in
  // this order.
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
  dep_var_ = std::make_unique<tk::Var>(tk, "\u2014");
  // Read-only to the user, but the field still follows dep_var_, and its text can be selected.
  tk({"ttk::entry", w::dep_code, "-textvariable", *dep_var_, "-width", 20, "-font", mono(12), "-state", "readonly"});
  tk({"pack", w::dep_code, "-side", "left"});
  tk({"ttk::button", w::dep_show, "-text", "Show / create", "-command", cmd([this] { deploy_code(false); })});
  tk({"pack", w::dep_show, "-side", "left", "-padx", 6});
  tk({"ttk::button", w::dep_new, "-text", "New code", "-command", cmd([this] { deploy_code(true); })});
  tk({"pack", w::dep_new, "-side", "left"});
  tk({"ttk::button", w::dep_copy, "-text", "Copy", "-command", cmd([this] { copy_code(); })});
  tk({"pack", w::dep_copy, "-side", "left", "-padx", 6});
  comp_status_ = std::make_unique<tk::Var>(tk);
  tk({"ttk::label", w::comp_status, "-textvariable", *comp_status_, "-foreground", "#b00020"});
  // Placed before the code frame in the packing order, so it takes the bottom edge first and the
  // code frame sits above it.
  tk({"pack", w::comp_status, "-anchor", "w", "-fill", "x", "-side", "bottom", "-before", w::dep});
  tk({"bind", w::comp_status, "<Configure>", cmd(wrap_to_width(tk, w::comp_status))});
  tk({"bind", w::tree, "<Double-1>", connect});
}

ComputersTab::~ComputersTab() = default;

void ComputersTab::request(std::string action, json extra, std::function<void(const json& reply)> on_reply) {
  bg([link = link_, tab = this, action = std::move(action), extra = std::move(extra), on_reply = std::move(on_reply)] {
    json reply;
    try {
      // The envelope is built on the worker from the link's copy of the identity, so it carries
      // the token and grant held at this moment, not those at the click.
      reply = relay_call(link->tech_msg(action, extra), 15, link->relay_url());
    } catch (const std::exception& e) {
      // The text is made here because e ends with the catch block, before the UI thread runs the
      // step.
      link->post(
          [tab, text = std::string("Cannot reach the VYN server: ") + e.what()] { tab->comp_status_->set(text); });
      return;
    }
    // Outside the try, so an error in on_reply is not reported as a failed connection; bg ends the
    // thread quietly.
    on_reply(reply);
  });
}

void ComputersTab::refresh(const std::string& note) {
  // Nothing is sent while a key is needed, and the tree keeps its rows. This is the path of the
  // reload after a removal, which has no click of its own to ask for the key.
  if (owner_.needs_key(kReloadMargin)) {
    comp_status_->set("Owner login: click Refresh and touch your YubiKey.");
    return;
  }
  _refresh(note);
}

void ComputersTab::_refresh(const std::string& note) {
  comp_status_->set("Loading\u2026");
  request("list", json::object(), [link = link_, tab = this, note](const json& reply) {
    link->post([tab, reply, note] { tab->fill(reply, note); });
  });
}

// Runs on the UI thread. The order matters: a refusal leaves everything but the status line alone,
// rows are applied before an unreadable part is reported, and the code and the note are set only
// after a complete read.
void ComputersTab::fill(const json& reply, const std::string& note) {
  const ComputersList list = parse_computers(reply);
  if (list.need_key) owner_.need_key();
  if (list.refusal) {
    comp_status_->set(*list.refusal);  // the tree and the code keep what they show
    return;
  }
  const std::string unreadable = "Could not read the computers list: ";
  // rows and unreadable can both be set: with two good rows and a bad third, the tree shows the
  // two and the status line tells why it stops there.
  if (list.rows) {
    try {
      // The old rows go first, since the tree refuses an id it already holds and most reloads
      // bring the same cids again.
      tk_({w::tree, "delete", tk_({w::tree, "children", ""})});
      for (const ComputerRow& r : *list.rows)
        tk_({w::tree, "insert", "", "end", "-id", r.cid, "-text", r.name, "-values",
             Obj::list({r.status, r.user, r.seen})});
    } catch (const std::exception& e) {
      comp_status_->set(unreadable + e.what());
      return;
    }
  }
  if (list.unreadable) {
    // Rows applied so far stay; the technician learns why the rest are missing.
    comp_status_->set(unreadable + *list.unreadable);
    return;
  }
  if (list.deploy_code) dep_var_->set(*list.deploy_code);
  comp_status_->set(note);
}

// Only the first selected row counts. The two values are set together, so a caller that has a cid
// also has a name.
std::pair<std::optional<std::string>, std::optional<std::string>> ComputersTab::selected() {
  auto sel = tk_({w::tree, "selection"}).elements(tk_);
  if (sel.empty()) return {std::nullopt, std::nullopt};
  std::string id = sel[0].str();
  return {id, tk_({w::tree, "item", id, "-text"}).str()};
}

void ComputersTab::connect_sel() {
  auto [cid, name] = selected();
  if (!cid) {
    comp_status_->set("Pick a computer first.");
    return;
  }
  // Captured by value: the session opens for the computer picked at the click, even if the
  // selection has moved on. The envelope is built inside the step so that it includes the current
  // grant.
  owner_.owner_ok([this, cid = *cid, name = *name] {
    open_session_window(tk_, link_, name, link_->tech_msg("connect", json{{"cid", cid}}));
  });
}

void ComputersTab::remove_sel() {
  auto [cid, name] = selected();
  if (!cid) return;
  // Asked before the owner gate, so any answer but "yes" ends here with no key step and no
  // request.
  if (ask_({.title = std::string(BRAND),
            .message =
                "Remove " + *name + " from unattended access?\nIt will need the deployment code again to come back.",
            .type = "yesno",
            .icon = "question"}) != "yes")
    return;
  owner_.owner_ok([this, cid = *cid] {
    request("remove", json{{"cid", cid}}, [link = link_, tab = this](const json& reply) {
      // A refusal's reason outlasts the reload that follows, or it is never seen.
      std::string note = reply_type(reply) == "ok" ? "" : reply_message(reply, "Error");
      // The note is handed on to refresh because "Loading…" overwrites the status line at once;
      // fill puts the note back when the list arrives.
      link->post([tab, note] {
        tab->comp_status_->set(note);
        tab->refresh(note);
      });
    });
  });
}

void ComputersTab::deploy_code(bool make_new) {
  if (make_new && ask_({.title = std::string(BRAND),
                        .message = "Make a new deployment code? The old one stops working for new installs (PCs "
                                   "already set up keep working).",
                        .type = "yesno",
                        .icon = "question"}) != "yes")
    return;
  owner_.owner_ok([this, make_new] {
    request("deploy_code", json{{"new", make_new}}, [link = link_, tab = this](const json& reply) {
      if (reply_type(reply) == "deploy_code") {
        // A reply without "code" empties the field. The text is made on the worker; only setting
        // the variable waits for the UI thread.
        link->post([tab, code = text_of(reply.value("code", json("")))] { tab->dep_var_->set(code); });
      } else {
        link->post([tab, text = reply_message(reply, "Error")] { tab->comp_status_->set(text); });
      }
    });
  });
}

// Clearing comes first because append adds to what the clipboard holds. The "--" keeps a text with
// a leading dash from being read as an option.
void ComputersTab::copy_code() {
  tk_({"clipboard", "clear"});
  tk_({"clipboard", "append", "--", dep_var_->get()});
}

}  // namespace vyn
