/*
 * Keeps a token in a small JSON file under the user's local application data and reads the claims
 * out of such a token. Saving and loading both find the file through the same path helper, which
 * creates the folder on the way, so neither needs a setup call first. Loading and claim reading
 * turn every standard exception into an empty result, while saving lets errors reach the caller.
 */
#include "credential.h"

#include "base/base64.h"
#include "base/text.h"

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace vyn {
namespace fs = std::filesystem;

fs::path data_dir() {
  const char* base = std::getenv("LOCALAPPDATA");
  // An unset or empty variable falls back to the working directory.
  fs::path dir = fs::path(base && *base ? base : ".") / "Quillmoren" / "VYN-Tech";
  fs::create_directories(dir);
  return dir;
}

fs::path credential_file() { return data_dir() / "credential.json"; }

std::string load_token() {
  try {
    // Opened inside the try because finding the path can itself throw when the folder cannot be
    // created.
    std::ifstream f(credential_file(), std::ios::binary);
    if (!f) return "";
    std::stringstream ss;
    ss << f.rdbuf();
    std::string text = ss.str();
    if (text.starts_with("\xEF\xBB\xBF")) return "";  // a byte-order mark is not JSON
    json v = parse_json(text);
    if (!v.is_object()) return "";
    auto it = v.find("token");
    return it != v.end() && it->is_string() ? it->get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

void save_token(const std::string& tok) {
  json doc{{"token", tok}, {"saved", static_cast<long long>(std::time(nullptr))}};
  std::ofstream f;
  // Set before the open, so that a failed open throws as well as a failed write.
  f.exceptions(std::ios::failbit | std::ios::badbit);
  f.open(credential_file(), std::ios::binary | std::ios::trunc);
  f << dump(doc);
  // Closed by hand because a flush that fails in the destructor would go unreported.
  f.close();
}

namespace {

// JSON bytes in UTF-8, UTF-16 or UTF-32, told apart the way RFC 4627 does
// (byte-order marks, then the pattern of zero bytes), as UTF-8.
std::optional<std::string> json_text_as_utf8(const std::string& b) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  auto starts = [&](std::string_view p) { return b.compare(0, p.size(), p) == 0; };
  int width = 1;
  bool big = false;
  size_t skip = 0;
  // The four-byte marks go first: FF FE 00 00 also begins with the UTF-16 mark FF FE.
  if (starts(std::string_view("\x00\x00\xFE\xFF", 4))) width = 4, big = true, skip = 4;
  else if (starts(std::string_view("\xFF\xFE\x00\x00", 4))) width = 4, skip = 4;
  else if (starts("\xFE\xFF")) width = 2, big = true, skip = 2;
  else if (starts("\xFF\xFE")) width = 2, skip = 2;
  else if (starts("\xEF\xBB\xBF")) skip = 3;
  else if (b.size() >= 4) {
    if (!u(0)) width = u(1) ? 2 : 4, big = true;
    else if (!u(1)) width = (u(2) || u(3)) ? 2 : 4;
  } else if (b.size() == 2) {
    if (!u(0)) width = 2, big = true;
    else if (!u(1)) width = 2;
  }
  if (width == 1) return b.substr(skip);
  if ((b.size() - skip) % static_cast<size_t>(width)) return std::nullopt;
  std::string out;
  auto unit = [&](size_t i) -> uint32_t {
    uint32_t v = 0;
    for (int k = 0; k < width; ++k) {
      uint32_t byte = u(i + static_cast<size_t>(big ? k : width - 1 - k));
      v = (v << 8) | byte;
    }
    return v;
  };
  for (size_t i = skip; i < b.size(); i += static_cast<size_t>(width)) {
    uint32_t cp = unit(i);
    if (width == 2 && cp >= 0xD800 && cp <= 0xDBFF && i + 2 < b.size()) {
      uint32_t lo = unit(i + 2);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // The pair D83D DE00 gives 10000 + F400 + 200 = 1F600, all in hex.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        i += 2;
      }
    }
    if (cp > 0x10FFFF) return std::nullopt;
    text::append_utf8(out, cp);
  }
  return out;
}

}  // namespace

json payload(const std::string& token) {
  try {
    std::string t = text::remove_spaces(token);
    size_t dot = t.find('.');
    if (dot == std::string::npos) return json::object();
    size_t end = t.find('.', dot + 1);
    // Without a second dot the segment runs to the end of the token.
    std::string seg = t.substr(dot + 1, end == std::string::npos ? std::string::npos : end - dot - 1);
    // Six characters get two equals signs; the outer remainder keeps a length of eight from
    // getting four.
    seg.append((4 - seg.size() % 4) % 4, '=');
    auto bytes = base64_lenient(seg, Base64Alphabet::either, /*non_ascii_fails=*/true);
    if (!bytes) return json::object();
    auto text = json_text_as_utf8(*bytes);
    if (!text) return json::object();
    json v = parse_json(*text);
    return v.is_object() ? v : json::object();
  } catch (const std::exception&) {
    return json::object();
  }
}

}  // namespace vyn
