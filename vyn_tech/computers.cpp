// Joining a customer by code, and the unattended-computers tab.
#include <stdexcept>

#include "base/text.h"
#include "relay_call.h"
#include "relay_reply.h"
#include "settings.h"
#include "tech_app.h"

namespace vyn {
using tk::Obj;

namespace {

std::string failure(const std::exception& e) { return std::string("Cannot reach the VYN server: ") + e.what(); }

// Sets one of the main window's text variables from a worker, through the UI queue.
void post_text(const std::shared_ptr<AppLink>& link, std::unique_ptr<tk::Var> TechApp::*var, std::string text) {
  // The variable is given as a pointer to member and looked up only when the step runs, so the
  // worker itself never touches the Var.
  link->post([link, var, text] { (link->app().*var)->set(text); });
}

struct BadList : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The result refers into obj, so obj must outlive it. A missing key throws BadList, whose text
// fill shows in the status line.
const json& member(const json& obj, const char* key, const char* whose = "a computer") {
  auto it = obj.find(key);
  if (it == obj.end()) throw BadList(std::string(whose) + " has no \"" + key + "\"");
  return *it;
}

std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : text_of(v); }

// One request of the computers tab on a worker: the envelope is built there,
// a failed exchange is told in the tab's status line, a reply goes to on_reply.
void request(const std::shared_ptr<AppLink>& link, const std::string& url, std::string action, json extra,
             std::function<void(const json& reply)> on_reply) {
  TechApp::bg([link, url, action = std::move(action), extra = std::move(extra), on_reply = std::move(on_reply)] {
    json reply;
    try {
      reply = relay_call(link->tech_msg(action, extra), 15, url);
    } catch (const std::exception& e) {
      post_text(link, &TechApp::comp_status, failure(e));
      return;
    }
    // Still on the worker, so whatever on_reply shows has to go through the link. It stands
    // outside the try so that an error in it is not told as an unreachable server.
    on_reply(reply);
  });
}

}  // namespace

void TechApp::join_code() {
  std::string code = text::digits_only((*in_)({w::code_e, "get"}).str());
  if (text::length(code) != 10) {
    vyn_status->set("The code must be 10 digits.");
    return;
  }
  vyn_status->set("");
  owner_ok([this, code] {
    // 1234567890 becomes "VYN 123 456 7890"; the length check above guarantees that the last group
    // has four digits.
    std::string title = "VYN " + text::slice(code, 0, 3) + " " + text::slice(code, 3, 6) + " " + text::slice(code, 6);
    open_session_window(*this, title, tech_msg("join", json{{"code", code}}));
  });
}

void TechApp::refresh(const std::string& note) {
  // Without a current grant nothing is sent and the tree keeps its rows. A grant counts only while
  // grant_exp is later than now, so one that ends at this very moment is already spent.
  if (is_owner() && yk_required && !(!grant.empty() && grant_exp > now())) {
    comp_status->set("Owner login: click Refresh and touch your YubiKey.");
    return;
  }
  _refresh(note);
}

void TechApp::_refresh(const std::string& note) {
  comp_status->set("Loading\u2026");
  request(link_, relay_url_, "list", json::object(), [link = link_, note](const json& reply) {
    // The reply is copied into the step, because the worker's own copy is gone by the time the UI
    // thread runs fill.
    link->post([link, reply, note] { link->app().fill(reply, note); });
  });
}

// Refusals and replies of the wrong shape return before the tree is touched, so the old rows stay.
// After that each row is checked and inserted in turn, and a bad one ends the loop with the rows
// before it on screen.
void TechApp::fill(const json& reply, const std::string& note) {
  auto& tk = *in_;
  if (!reply.is_object()) {
    comp_status->set("Could not read the computers list: the reply is not a JSON object.");
    return;
  }
  if (reply_type(reply) != "computers") {
    // A missing "code" reads as null, which is unequal to the string, so such a reply falls
    // through to the general refusal.
    if (reply.value("code", json()) == "need_yubikey") {
      need_key();
      comp_status->set("YubiKey is now required - click Refresh and touch your key.");
    } else {
      comp_status->set(reply_message(reply, "Error"));
    }
    return;
  }
  try {
    const json& rows = member(reply, "computers", "the reply");
    if (!rows.is_array()) throw BadList("\"computers\" is not a list");
    // Emptied only once the new list is known to be an array; a malformed reply must not cost the
    // technician the rows already shown.
    tk({w::tree, "delete", tk({w::tree, "children", ""})});
    for (const json& row : rows) {
      if (!row.is_object()) throw BadList("a computer is not a JSON object");
      std::string cid = as_text(member(row, "cid"));
      if (cid.empty()) throw BadList("a computer has an empty \"cid\"");  // "" is the tree's own root
      std::string name = as_text(member(row, "name"));
      bool busy = truthy(member(row, "busy"));
      bool online = truthy(member(row, "online"));
      std::string seen = "now";
      // "last_seen" is required of offline computers only. Null passes the type check, and a value
      // that truthy turns down leaves "never".
      if (!online) {
        const json& last = member(row, "last_seen");
        if (!last.is_null() && !last.is_number()) throw BadList("\"last_seen\" of " + name + " is not a number");
        seen = "never";
        if (truthy(last)) {
          auto when = text::local_time(last.get<double>(), "%Y-%m-%d %H:%M");
          if (!when) throw BadList("\"last_seen\" of " + name + " is out of range");
          seen = *when;
        }
      }
      // Busy wins over online: a row with busy true and online false reads "In session", yet still
      // shows its last-seen time.
      std::string status = busy ? "In session" : online ? "Online" : "Offline";
      auto user = row.find("user");
      std::string user_text = user == row.end() || user->is_null() ? "" : as_text(*user);
      // The tree was emptied above, so an existing cid can only come from this same reply.
      if (tk({w::tree, "exists", cid}).as_bool(tk))
        throw BadList("the computer \"" + cid + "\" is listed twice");
      // -values takes a Tcl list; Obj::list keeps "In session" in one column where plain text
      // would split at the space.
      tk({w::tree, "insert", "", "end", "-id", cid, "-text", name, "-values", Obj::list({status, user_text, seen})});
    }
  } catch (const std::exception& e) {
    // Rows applied so far stay; the technician learns why the rest are missing.
    comp_status->set(std::string("Could not read the computers list: ") + e.what());
    return;
  }
  auto dep = reply.find("deploy_code");
  if (dep != reply.end() && truthy(*dep)) {
    std::string code = as_text(*dep);
    // ABCDEFGHIJKL is shown as ABCD-EFGH-IJKL. A reply without a code leaves the field as it was.
    dep_var->set(text::slice(code, 0, 4) + "-" + text::slice(code, 4, 8) + "-" + text::slice(code, 8));
  }
  comp_status->set(note);
}

// Takes the first selected row only. Both values are set or both are empty, so callers that have
// tested the cid may dereference the name.
std::pair<std::optional<std::string>, std::optional<std::string>> TechApp::selected() {
  auto sel = (*in_)({w::tree, "selection"}).elements(*in_);
  if (sel.empty()) return {std::nullopt, std::nullopt};
  std::string id = sel[0].str();
  return {id, (*in_)({w::tree, "item", id, "-text"}).str()};
}

void TechApp::connect_sel() {
  auto [cid, name] = selected();
  if (!cid) {
    comp_status->set("Pick a computer first.");
    return;
  }
  // Both are captured by value, so a selection that changes before the step runs does not redirect
  // the connection.
  owner_ok([this, cid = *cid, name = *name] { open_session_window(*this, name, tech_msg("connect", json{{"cid", cid}})); });
}

void TechApp::remove_sel() {
  auto [cid, name] = selected();
  if (!cid) return;
  if (ask({.title = std::string(BRAND),
           .message = "Remove " + *name + " from unattended access?\nIt will need the deployment code again to come back.",
           .type = "yesno",
           .icon = "question"}) != "yes")
    return;
  owner_ok([this, cid = *cid] {
    request(link_, relay_url_, "remove", json{{"cid", cid}}, [link = link_](const json& reply) {
      // A refusal's reason outlasts the reload that follows, or it is never seen.
      std::string note = reply_type(reply) == "ok" ? "" : reply_message(reply, "Error");
      // The note travels through refresh and _refresh to fill, which writes it last, over
      // "Loading…".
      link->post([link, note] {
        link->app().comp_status->set(note);
        link->app().refresh(note);
      });
    });
  });
}

// Only a new code needs the confirmation; with make_new false the request goes straight to
// owner_ok.
void TechApp::deploy_code(bool make_new) {
  if (make_new && ask({.title = std::string(BRAND),
                       .message = "Make a new deployment code? The old one stops working for new installs (PCs "
                                  "already set up keep working).",
                       .type = "yesno",
                       .icon = "question"}) != "yes")
    return;
  owner_ok([this, make_new] {
    request(link_, relay_url_, "deploy_code", json{{"new", make_new}}, [link = link_](const json& reply) {
      if (reply_type(reply) == "deploy_code")
        post_text(link, &TechApp::dep_var, as_text(reply.value("code", json(""))));
      else
        post_text(link, &TechApp::comp_status, reply_message(reply, "Error"));
    });
  });
}

// The "--" ends the options, so a text that starts with a dash is still taken as data.
void TechApp::copy_code() {
  (*in_)({"clipboard", "clear"});
  (*in_)({"clipboard", "append", "--", dep_var->get()});
}

}  // namespace vyn
