// JSON helpers shared by every subsystem: the one writer of the standard form,
// and the Python-style readings of values that the relay and manifests send.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vyn {

using json = nlohmann::ordered_json;

// Deeper than anything the relay or the update feed sends.
inline constexpr int MAX_JSON_DEPTH = 64;

// The one reader of JSON text from outside (the relay, a manifest, a file).
// Copying, writing and reading back a value recurses once per level, so a
// text nested deeper than MAX_JSON_DEPTH is refused while it is parsed,
// before anything deeper is built. Throws json::parse_error, as for text
// that is not JSON (and, as the library does, json::out_of_range for a
// number beyond a double).
json parse_json(std::string_view text);

// How an integer too long for 64 bits is read: as the library reads it (the
// nearest double), or as a string of exactly what was written, sign included.
enum class LongIntegers { nearest_double, as_digits };
json parse_json(std::string_view text, LongIntegers long_integers);

// Members in insertion order, ", " between members, ": " after keys, every
// non-ASCII character as \uXXXX (surrogate pairs beyond U+FFFF), numbers with
// a fraction in shortest round-trip form with the point kept (1.0, 0.5).
std::string dump(const json& v);

// "Absent, false, null, zero or empty" is false; everything else is true.
bool truthy(const json& v);

// The text a value reads as when shown: strings as they are, true/false/null
// as True/False/None, anything else in the standard form.
std::string text_of(const json& v);

}  // namespace vyn
