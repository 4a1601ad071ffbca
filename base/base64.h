// Lenient base64 decoding, as the relay's tokens and the update manifests need it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vyn {

enum class Base64Alphabet { standard, either };  // either: "-_" stand for "+/" too

// Characters outside the alphabet are skipped; "=" ends the data once a
// quantum is complete. Nothing when the text leaves a quantum open, and with
// non_ascii_fails also for any byte above 0x7F (skipped otherwise).
std::optional<std::string> base64_lenient(std::string_view s, Base64Alphabet alphabet, bool non_ascii_fails = false);

}  // namespace vyn
