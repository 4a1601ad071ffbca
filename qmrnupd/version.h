// The program's own version, carried by the updater's User-Agent.
#pragma once
#include <string_view>

namespace qmrnupd {
inline constexpr std::string_view VERSION = "5.1.1";
}
