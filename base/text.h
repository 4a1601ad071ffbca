// Unicode-aware text rules on UTF-8 strings.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace vyn::text {

// Decodes the UTF-8 sequence at s[i] and moves i past it; nothing when malformed.
std::optional<char32_t> next_utf8(std::string_view s, size_t& i);
void append_utf8(std::string& out, char32_t cp);

// White space as Unicode defines it (spaces, tabs, line breaks, U+00A0, U+2028, ...).
bool is_space(char32_t cp);
std::string strip(std::string_view s);          // at both ends
std::string remove_spaces(std::string_view s);  // everywhere

// Only the characters whose Numeric_Type is Decimal or Digit, in order.
std::string digits_only(std::string_view s);
size_t length(std::string_view s);  // in characters
// Characters [from, to) of s, counted as characters; to may run past the end.
std::string slice(std::string_view s, size_t from, size_t to = std::string_view::npos);

// t (seconds since the epoch) in local time, in strftime's format; nothing
// when t is no time the C library can show (NaN, beyond time_t, a year
// beyond an int).
std::optional<std::string> local_time(double t, const char* format);

}  // namespace vyn::text
