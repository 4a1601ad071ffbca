/*
 * Turns the relay's reply into a ComputersList without showing anything. A reply of another type
 * becomes a refusal; otherwise read_row checks each entry and parse_computers collects them until
 * the first bad one. Errors inside the list travel as exceptions only as far as parse_computers,
 * which stores their text in unreadable.
 */
#include "vyn_tech/computers_list.h"

#include <set>
#include <stdexcept>

#include "base/text.h"
#include "vyn_tech/relay_reply.h"

namespace vyn {

namespace {

struct BadList : std::runtime_error {
  using std::runtime_error::runtime_error;
};

const json& member(const json& obj, const char* key, const char* whose = "a computer") {
  auto it = obj.find(key);
  if (it == obj.end()) throw BadList(std::string(whose) + " has no \"" + key + "\"");
  return *it;
}

// Throws on the first member that is missing or wrong, so a row is delivered whole or not at all.
// Only "user" may be absent, and "last_seen" is looked at only when the computer is offline.
ComputerRow read_row(const json& row) {
  if (!row.is_object()) throw BadList("a computer is not a JSON object");
  ComputerRow r;
  r.cid = text_of(member(row, "cid"));
  if (r.cid.empty()) throw BadList("a computer has an empty \"cid\"");  // "" is the tree's own root
  r.name = text_of(member(row, "name"));
  bool busy = truthy(member(row, "busy"));
  bool online = truthy(member(row, "online"));
  r.seen = "now";
  if (!online) {
    const json& last = member(row, "last_seen");
    if (!last.is_null() && !last.is_number()) throw BadList("\"last_seen\" of " + r.name + " is not a number");
    r.seen = "never";
    if (truthy(last)) {
      auto when = text::local_time(last.get<double>(), "%Y-%m-%d %H:%M");
      if (!when) throw BadList("\"last_seen\" of " + r.name + " is out of range");
      r.seen = *when;
    }
  }
  // Busy is tested first, so a busy computer reads "In session" even when online is false.
  r.status = busy ? "In session" : online ? "Online" : "Offline";
  auto user = row.find("user");
  r.user = user == row.end() || user->is_null() ? "" : text_of(*user);
  return r;
}

}  // namespace

ComputersList parse_computers(const json& reply) {
  ComputersList out;
  if (!reply.is_object()) {
    out.unreadable = "the reply is not a JSON object.";
    return out;
  }
  if (reply_type(reply) != "computers") {
    out.need_key = reply.value("code", json()) == "need_yubikey";
    out.refusal =
        out.need_key ? "YubiKey is now required - click Refresh and touch your key." : reply_message(reply, "Error");
    return out;
  }
  try {
    const json& rows = member(reply, "computers", "the reply");
    if (!rows.is_array()) throw BadList("\"computers\" is not a list");
    // From here on rows has a value, even if the list is empty: an empty list clears the tree,
    // while no value leaves it alone.
    out.rows.emplace();
    std::set<std::string> cids;
    for (const json& row : rows) {
      ComputerRow r = read_row(row);
      // Identifiers are compared as text. For A, B, A the first two rows stay in the result and
      // the third throws.
      if (!cids.insert(r.cid).second) throw BadList("the computer \"" + r.cid + "\" is listed twice");
      out.rows->push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    // Returning here also leaves deploy_code unset, so a partly read reply never changes the code
    // on screen.
    out.unreadable = e.what();
    return out;
  }
  auto dep = reply.find("deploy_code");
  if (dep != reply.end() && truthy(*dep)) {
    std::string code = text_of(*dep);
    out.deploy_code = text::slice(code, 0, 4) + "-" + text::slice(code, 4, 8) + "-" + text::slice(code, 8);
  }
  return out;
}

}  // namespace vyn
