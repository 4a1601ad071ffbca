// Status lines whose text may run long.
#pragma once
#include <functional>
#include <string>

#include "base/tk.h"

namespace vyn {

// For a label's <Configure>: its lines wrap at the width it has been given, so a long text is read whole.
std::function<void()> wrap_to_width(tk::Interp& in, std::string label);

}  // namespace vyn
