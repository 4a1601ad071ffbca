/*
 * Turns exceptions and system messages into short text for a log line.
 */
#include "vyn_winsvc/error_text.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cwctype>
#include <typeinfo>

namespace vyn_winsvc {

std::string error_kind(const std::exception& e) {
  // typeid on a reference to a polymorphic class gives the thrown object's real type, not
  // std::exception.
  const char* mangled = typeid(e).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain ? plain : mangled;
  // The demangler allocates its result with malloc, so it is freed here, after the copy; on
  // failure it is null and the mangled name is used.
  std::free(plain);
  const auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::wstring without_inserts(const std::wstring& message) {
  std::wstring out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const wchar_t c = message[i];
    if (c == L'%' && i + 1 < message.size() && message[i + 1] >= L'1' && message[i + 1] <= L'9') {
      std::size_t j = i + 2;
      if (j < message.size() && std::iswdigit(message[j])) ++j;  // %1 to %99
      if (j < message.size() && message[j] == L'!') {            // a printf format: %1!d!
        const auto end = message.find(L'!', j + 1);
        if (end != std::wstring::npos) j = end + 1;
      }
      // The loop's ++i then lands on the first character after the insert.
      i = j - 1;
      continue;
    }
    const bool space = std::iswspace(c);
    // Runs of white space shrink to one space: "File %1!s! not found.\r\n" ends as "File not
    // found".
    if (space && (out.empty() || out.back() == L' ')) continue;
    out += space ? L' ' : c;
  }
  while (!out.empty() && (out.back() == L' ' || out.back() == L'.')) out.pop_back();
  return out;
}

}  // namespace vyn_winsvc
