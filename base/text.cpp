/*
 * Works on UTF-8 text character by character and formats times. The string functions share one
 * walk, which decodes a character, advances, and hands over its byte range with the code point, or
 * with nothing for a malformed byte. They copy ranges of the input and do not encode anew, so what
 * they keep is unchanged byte for byte.
 */
#include "text.h"

#include <unicode/uchar.h>

#include <ctime>
#include <limits>

namespace vyn::text {

// Needs i < s.size(). Moves i past the character on success and leaves it alone on failure, which
// the walk below relies on. For C3 A9, n is 1, the lead byte gives 3, and (3 << 6) | 0x29 is
// U+00E9.
std::optional<char32_t> next_utf8(std::string_view s, size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int n = b < 0x80 ? 0 : (b & 0xE0) == 0xC0 ? 1 : (b & 0xF0) == 0xE0 ? 2 : (b & 0xF8) == 0xF0 ? 3 : -1;
  if (n < 0 || i + static_cast<size_t>(n) >= s.size()) return std::nullopt;
  char32_t cp = n == 0 ? b : b & (0x3F >> n);
  for (size_t k = 1; k <= static_cast<size_t>(n); ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (c & 0x3F);
  }
  i += static_cast<size_t>(n) + 1;
  return cp;
}

// Lead byte first, then six bits per byte: U+20AC becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// Calls f(start, end, cp-or-nothing) for each character; a malformed byte is one character.
template <class F>
void each(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    auto cp = next_utf8(s, i);
    // Steps over a single byte, so the loop advances on bad input too.
    if (!cp) i = start + 1;
    f(start, i, cp);
  }
}

}  // namespace

std::string strip(std::string_view s) {
  // first == s.size() means that no text was found yet. "  a b " ends with first 2 and last 5,
  // giving "a b"; malformed bytes count as text.
  size_t first = s.size(), last = 0;
  each(s, [&](size_t a, size_t b, std::optional<char32_t> cp) {
    if (cp && is_space(*cp)) return;
    if (first == s.size()) first = a;
    last = b;
  });
  return first == s.size() ? std::string() : std::string(s.substr(first, last - first));
}

std::string remove_spaces(std::string_view s) {
  std::string out;
  each(s, [&](size_t a, size_t b, std::optional<char32_t> cp) {
    if (!cp || !is_space(*cp)) out.append(s.substr(a, b - a));
  });
  return out;
}

std::string digits_only(std::string_view s) {
  std::string out;
  each(s, [&](size_t a, size_t b, std::optional<char32_t> cp) {
    if (!cp) return;
    auto t = u_getIntPropertyValue(static_cast<UChar32>(*cp), UCHAR_NUMERIC_TYPE);
    // Takes digits of other scripts and superscripts such as "²" in their original form, not
    // turned into ASCII; fractions such as "½" are dropped, as are malformed bytes.
    if (t == U_NT_DECIMAL || t == U_NT_DIGIT) out.append(s.substr(a, b - a));
  });
  return out;
}

size_t length(std::string_view s) {
  size_t n = 0;
  each(s, [&](size_t, size_t, std::optional<char32_t>) { ++n; });
  return n;
}

// Counts characters, with to excluded: "héllo" from 1 to 3 gives "él". A range past the end is cut
// short.
std::string slice(std::string_view s, size_t from, size_t to) {
  std::string out;
  size_t n = 0;
  each(s, [&](size_t a, size_t b, std::optional<char32_t>) {
    if (n >= from && n < to) out.append(s.substr(a, b - a));
    ++n;
  });
  return out;
}

std::optional<std::string> local_time(double t, const char* format) {
  static_assert(std::numeric_limits<std::time_t>::is_signed);
  // time_t's lowest value is minus a power of two: exact as a double, and its
  // negation is the first value past the top.
  constexpr double lowest = static_cast<double>(std::numeric_limits<std::time_t>::min());
  // Must precede the cast, which is undefined for a double outside time_t's range.
  if (!(t >= lowest && t < -lowest)) return std::nullopt;  // NaN fails both
  std::time_t secs = static_cast<std::time_t>(t);
  std::tm tm{};
  if (!localtime_r(&secs, &tm)) return std::nullopt;
  if (tm.tm_year > std::numeric_limits<int>::max() - 1900) return std::nullopt;  // strftime's year would wrap
  char buf[64];
  // strftime returns 0 when the result does not fit in buf, which gives an empty string here.
  size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

}  // namespace vyn::text
