#include "vyn_tech/wrap_to_width.h"

namespace vyn {

std::function<void()> wrap_to_width(tk::Interp& in, std::string label) {
  // What the label asks for around its text (its theme's border and padding), measured on an empty twin.
  // The twin is no child of the label's window, whose <Destroy> bindings it would set off.
  const std::string twin = ".wrap_twin";
  in({"ttk::label", twin, "-style", in({label, "cget", "-style"})});
  const int frame = in({"winfo", "reqwidth", twin}).as_int(in);
  in({"destroy", twin});
  return [&in, label, frame] {
    int wrap = in({"winfo", "width", label}).as_int(in) - frame;
    // Only a change: the same length again would ask for a new layout each time.
    if (wrap > 0 && in({label, "cget", "-wraplength"}).str() != std::to_string(wrap))
      in({label, "configure", "-wraplength", wrap});
  };
}

}  // namespace vyn
