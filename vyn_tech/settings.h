// Settings of the whole program, fixed for the life of the process.
#pragma once
#include <map>
#include <string>
#include <string_view>

#include "qmrnupd/version.h"
#include "vyn_config.h"

namespace vyn {

inline constexpr std::string_view VERSION = qmrnupd::VERSION;
// This edition's feed; a Mac build takes the feed of its processor.
#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr std::string_view UPD_PRODUCT = "vyntech-mac-arm64";
#elif defined(__APPLE__)
inline constexpr std::string_view UPD_PRODUCT = "vyntech-mac-x86_64";
#else
inline constexpr std::string_view UPD_PRODUCT = "vyntech";
#endif
inline constexpr std::string_view RELAY_URL = config::relay_url;
inline constexpr std::string_view BRAND = "Quillmoren VYN \u2014 Technician";
inline constexpr int MOTION_HZ = 60;
#ifdef __APPLE__
inline constexpr bool IS_MAC = true;
#else
inline constexpr bool IS_MAC = false;
#endif
inline constexpr std::string_view UI_FONT = "Segoe UI";
inline constexpr std::string_view MONO_FONT = "Consolas";
inline const std::map<int, std::string> MOUSE_BUTTONS = {{1, "left"}, {2, "middle"}, {3, "right"}};

}  // namespace vyn
