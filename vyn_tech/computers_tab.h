// The main window's unattended-computers tab: the list of enrolled computers,
// connecting to one, removing one, and the account's deployment code. UI
// thread; each request runs on a worker and comes back through the UI queue.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/tk.h"
#include "vyn_tech/app_link.h"
#include "vyn_tech/owner_gate.h"

namespace vyn {

class ComputersTab {
 public:
  using Ask = std::function<std::string(const tk::MessageBox&)>;

  // Builds the tab as the notebook's second; owner guards every owner action.
  ComputersTab(tk::Interp& tk, std::shared_ptr<AppLink> link, OwnerGate& owner, Ask ask);
  ~ComputersTab();
  ComputersTab(const ComputersTab&) = delete;
  ComputersTab& operator=(const ComputersTab&) = delete;

  // The note is what the status line shows once the list has been applied: a refused removal's reason
  // outlasts the reload that follows it.
  void refresh(const std::string& note = "");
  void _refresh(const std::string& note = "");
  void fill(const json& reply, const std::string& note = "");
  std::pair<std::optional<std::string>, std::optional<std::string>> selected();
  void connect_sel();
  void remove_sel();
  void deploy_code(bool make_new);
  void copy_code();

  tk::Var& comp_status() { return *comp_status_; }
  tk::Var& dep_var() { return *dep_var_; }

 private:
  // A request of this tab on a worker; a failed exchange is told in the status line.
  void request(std::string action, json extra, std::function<void(const json& reply)> on_reply);

  tk::Interp& tk_;
  std::shared_ptr<AppLink> link_;
  OwnerGate& owner_;
  Ask ask_;
  std::unique_ptr<tk::Var> dep_var_, comp_status_;
  std::vector<std::unique_ptr<tk::Command>> commands_;  // every callback its widgets hold
};

// Widget paths of the tab, shared with the tests.
namespace w {
inline constexpr const char* t2 = ".nb.t2";
inline constexpr const char* bar = ".nb.t2.bar";
inline constexpr const char* connect = ".nb.t2.bar.connect";
inline constexpr const char* refresh = ".nb.t2.bar.refresh";
inline constexpr const char* remove = ".nb.t2.bar.remove";
inline constexpr const char* tree = ".nb.t2.tree";
inline constexpr const char* dep = ".nb.t2.dep";
inline constexpr const char* dep_code = ".nb.t2.dep.code";
inline constexpr const char* dep_show = ".nb.t2.dep.show";
inline constexpr const char* dep_new = ".nb.t2.dep.new";
inline constexpr const char* dep_copy = ".nb.t2.dep.copy";
inline constexpr const char* comp_status = ".nb.t2.status";
}  // namespace w

}  // namespace vyn
