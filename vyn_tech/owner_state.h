// What the console knows of the account owner's second factor: whether the
// credential is the owner's, whether the relay demands the YubiKey, and the
// grant that the relay issued for it. Plain state without the toolkit; the
// main window's owner gate holds it on the UI thread.
#pragma once
#include <string>

#include "base/json.h"

namespace vyn {

// How long a grant must still run to count. An owner action asks for more
// than its exchange can take; the list's reload, which the owner does not
// start, takes any grant not yet expired.
inline constexpr double kOwnerActionMargin = 30;
inline constexpr double kReloadMargin = 0;

class OwnerState {
 public:
  // The owner is a token whose "tier" claim is exactly "owner".
  explicit OwnerState(const std::string& token);

  bool is_owner() const { return owner_; }
  bool yk_required() const { return yk_required_; }
  void set_yk_required(bool required) { yk_required_ = required; }
  // The grant, "" when none is held, and when it runs out (seconds since the epoch, 0 without one).
  const std::string& grant() const { return grant_; }
  double grant_exp() const { return grant_exp_; }
  void set_grant(std::string grant, double expires);

  // A grant is held and runs out more than margin seconds after now.
  bool grant_usable(double now, double margin) const;
  // The owner's key comes first: the relay demands it and no grant is usable for margin.
  bool needs_key(double now, double margin) const;

 private:
  bool owner_;
  bool yk_required_ = false;
  std::string grant_;
  double grant_exp_ = 0.0;
};

// The longest lifetime taken from a grant reply, either way: ten years.
inline constexpr long long kMaxGrantSecs = 10LL * 365 * 24 * 3600;

// The grant reply's "valid_secs" as whole seconds, cut toward zero and held
// within kMaxGrantSecs either way; 3600 when the reply gives none.
long long grant_lifetime(const json& reply);

}  // namespace vyn
