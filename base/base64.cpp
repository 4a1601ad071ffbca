/*
 * Decodes one character at a time: quad is the position within the current group of four, and left
 * holds the bits of the last character not yet written out.
 */
#include "base64.h"

namespace vyn {

std::optional<std::string> base64_lenient(std::string_view s, Base64Alphabet alphabet, bool non_ascii_fails) {
  const bool url = alphabet == Base64Alphabet::either;
  std::string out;
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (unsigned char ch : s) {
    if (ch >= 0x80 && non_ascii_fails) return std::nullopt;
    if (ch == '=') {
      // With quad at 2 it takes two "=" to finish, at 3 one. For "QQ==" the second Q writes "A";
      // the first "=" makes 2 + 1, the second 2 + 2, which returns. An alphabet character in
      // between sets pads back to zero.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    int v = ch >= 'A' && ch <= 'Z'            ? ch - 'A'
            : ch >= 'a' && ch <= 'z'          ? ch - 'a' + 26
            : ch >= '0' && ch <= '9'          ? ch - '0' + 52
            : ch == '+' || (url && ch == '-') ? 62
            : ch == '/' || (url && ch == '_') ? 63
                                              : -1;
    if (v < 0) continue;
    auto u = static_cast<unsigned>(v);
    pads = 0;
    switch (quad) {
      case 0: left = u; break;
      case 1:
        out += static_cast<char>((left << 2) | (u >> 4));
        left = u & 0xF;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (u >> 2));
        left = u & 0x3;
        break;
      case 3: out += static_cast<char>((left << 6) | u); break;
    }
    quad = (quad + 1) % 4;
  }
  if (quad != 0) return std::nullopt;
  return out;
}

}  // namespace vyn
