// The account owner's second factor in the main window: the owner's state,
// the YubiKey dialog that earns a grant, and the start-up question whether the
// relay demands the key. UI thread, except the workers named below.
#pragma once
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/tk.h"
#include "vyn_tech/app_link.h"
#include "vyn_tech/owner_state.h"

namespace vyn {

class OwnerGate {
 public:
  using Clock = std::function<double()>;  // wall clock, seconds since the epoch

  // token: the credential's; yk_var: the header's second-factor line, which shows the grant's end.
  OwnerGate(tk::Interp& tk, std::shared_ptr<AppLink> link, const std::string& token, Clock clock, tk::Var& yk_var);
  ~OwnerGate();
  OwnerGate(const OwnerGate&) = delete;
  OwnerGate& operator=(const OwnerGate&) = delete;

  const OwnerState& state() const { return state_; }
  // Whether the owner's key comes before an action that needs a grant for margin seconds more.
  bool needs_key(double margin) const { return state_.needs_key(clock_(), margin); }

  void set_yk_required(bool required) { state_.set_yk_required(required); }
  // Also what the next request envelopes carry.
  void set_grant(std::string grant, double expires);
  void drop_grant();
  void need_key();

  // Runs then at once, or after a good check in the YubiKey dialog, which it opens and returns from.
  void owner_ok(std::function<void()> then);

  // Worker: asks the relay whether the owner's key is required; the answer
  // reaches gate through the UI queue, and a failure changes nothing.
  static void _whoami(std::shared_ptr<AppLink> link, OwnerGate* gate);

 private:
  struct Dialog;

  tk::Interp& tk_;
  std::shared_ptr<AppLink> link_;
  Clock clock_;
  tk::Var& yk_var_;
  OwnerState state_;
  std::map<std::string, std::shared_ptr<Dialog>> dialogs_;  // open dialogs by window path
};

}  // namespace vyn
