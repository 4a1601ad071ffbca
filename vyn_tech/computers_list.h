// The relay's list of unattended computers, read into what the computers tab
// shows. Pure: no toolkit, no network, no clock (the local time zone aside).
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace vyn {

// One row of the computers tree.
struct ComputerRow {
  std::string cid;     // the row's identifier, as text
  std::string name;    // the row's text
  std::string status;  // "In session", "Online" or "Offline"
  std::string user;    // the last user, "" when none
  std::string seen;    // "now", "never" or the local time as "%Y-%m-%d %H:%M"
  bool operator==(const ComputerRow&) const = default;
};

struct ComputersList {
  // The rows that replace the tree's, in order; none when the tree keeps its own. When the
  // reply is unreadable from a row on, the rows before that one.
  std::optional<std::vector<ComputerRow>> rows;
  // The deployment code grouped by position (ABCD-EFGH-...), when a readable reply has one.
  std::optional<std::string> deploy_code;
  // A reply of another type: the text the status line shows, and whether it says that the
  // owner's second factor is now required.
  std::optional<std::string> refusal;
  bool need_key = false;
  // Why the reply, or its rows from a bad one on, cannot be read.
  std::optional<std::string> unreadable;
};

ComputersList parse_computers(const json& reply);

}  // namespace vyn
