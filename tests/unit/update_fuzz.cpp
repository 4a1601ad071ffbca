// libFuzzer target: version keys, the base64url key decoder and verify over
// arbitrary JSON as fetch_latest reads it. verify may refuse with UpdateError
// and nothing else.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qmrnupd/update_client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      // Only the part before the first "-" counts.
      if (qmrnupd::vkey(in) != qmrnupd::vkey(in + "-7.7")) std::abort();
      break;
    case 1:
      try {
        if (qmrnupd::b64u(in).size() > in.size()) std::abort();
      } catch (const std::invalid_argument&) {
      }
      break;
    default: {
      vyn::json m;
      try {
        m = vyn::parse_json(in, vyn::LongIntegers::as_digits);
      } catch (const vyn::json::exception&) {  // not JSON, as fetch_latest refuses it
        return 0;
      }
      for (const auto& [product, row] : qmrnupd::FEEDS) {
        try {
          if (qmrnupd::verify(product, m).json() != m) std::abort();
        } catch (const qmrnupd::UpdateError&) {
        }
      }
    }
  }
  return 0;
}
