/*
 * Finds, checks and downloads program updates over HTTPS. newer calls fetch_latest, which reads a
 * small JSON manifest from the product's feed and passes it to verify; that returns a
 * VerifiedManifest only when the fields, the URL and the Ed25519 signature all hold. download
 * takes such an object, streams the installer into a ".part" file while hashing it, and renames it
 * once size and digest match. Both transfers go through https_get, whose callbacks share one
 * GetState. The FeedTable row supplies the base URL, key, tag and file extension for a product.
 */
#include "qmrnupd/update_client.h"

#include "base/base64.h"
#include "base/platform.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <limits>
#include <memory>
#include <system_error>
#include <vector>

namespace qmrnupd {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestCap = 65536;
constexpr std::size_t kChunk = 65536;
// Seconds without any data, not a limit on the whole download, so a slow but steady transfer can
// take far longer.
constexpr double kDownloadTimeout = 60;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void update(std::string_view data) {
    if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) throw std::runtime_error("SHA-256 update failed");
  }
  // Finalises the context, so it can be called once per object and no update may follow. The
  // digits are lower case, which is why download lowers the expected digest before comparing.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &len) != 1) throw std::runtime_error("SHA-256 failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
      out += digits[md[i] >> 4];
      out += digits[md[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// `size` in decimal: integers as they are, numbers with a fraction cut toward
// zero, strings of decimal digits as the number they spell.
std::optional<std::string> size_text(const vyn::json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_float()) {
    // 1e3 gives "1000", 12.9 gives "12", and -0.5 is cut to a negative zero, which the test for 0
    // turns into "0" rather than "-0".
    const double t = std::trunc(v.get<double>());
    if (!std::isfinite(t)) return std::nullopt;
    if (t == 0) return "0";
    // The largest double has 309 digits before the point; with a sign and the closing null that
    // makes 311, within the 316 bytes reserved here.
    std::vector<char> buf(std::numeric_limits<double>::max_exponent10 + 8);
    std::snprintf(buf.data(), buf.size(), "%.0f", t);
    return std::string(buf.data());
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    for (char c : s)
      if (!is_digit(c)) return std::nullopt;
    // Leading zeros are dropped so that equal numbers give equal text: "007" becomes "7" and "000"
    // becomes "0".
    const auto first = s.find_first_not_of('0');
    return first == std::string::npos ? "0" : s.substr(first);
  }
  return std::nullopt;
}

// The same value for the byte count. A size beyond what it can hold is no
// installer's; one below zero is refused by the checks that follow.
std::int64_t size_value(const vyn::json& v) {
  const auto text = size_text(v);
  if (!text) throw std::invalid_argument("size is not an integer");
  std::int64_t n = 0;
  const auto [_, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
  if (ec == std::errc::result_out_of_range) {
    if ((*text)[0] != '-') throw UpdateError("the size in latest.json is too large");
    // Any negative size is bound to fail in download: the first byte received already exceeds it,
    // and an empty body counts 0, which does not equal it.
    return std::numeric_limits<std::int64_t>::min();
  }
  return n;
}

// Accepts the feed's base URL followed by one plain file name. With the extension exe,
// "Setup-5.2.0.exe" passes, ".exe" alone fails for lack of a name, and "a/b.exe" or "a.exe?x=.exe"
// fails on its characters. Since slashes and backslashes are refused, the name that download cuts
// from the URL cannot lead into another folder.
bool url_ok(const std::string& url, const FeedRow& row) {
  if (!url.starts_with(row.url)) return false;
  const std::string_view rest = std::string_view(url).substr(row.url.size());
  const std::string suffix = "." + row.ext.value_or("exe");
  if (rest.size() <= suffix.size() || !rest.ends_with(suffix)) return false;
  for (char c : rest.substr(0, rest.size() - suffix.size())) {
    const bool ok = is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// ---- HTTPS through libcurl ----

void curl_once() {
  // The static runs the global set-up once, even with several threads calling, and keeps its
  // result, so after a failure each later request throws as well.
  static const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (rc != CURLE_OK) throw std::runtime_error(curl_easy_strerror(rc));
}

// Trust is the system store through OpenSSL's default verify paths (which
// honour SSL_CERT_FILE / SSL_CERT_DIR), never a bundle path of curl's own.
CURLcode use_default_verify_paths(CURL*, void* ssl_ctx, void*) {
  return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX*>(ssl_ctx)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

struct Get {
  std::function<bool()> on_success;               // final 2xx status seen; false stops
  std::function<bool(std::string_view)> on_data;  // one body chunk; false stops
};

struct GetResult {
  long status = 0;       // final HTTP status, 0 when none arrived
  bool failed = false;   // transport failure (error holds its text)
  bool stopped = false;  // a callback asked to stop
  std::string error;
};

// Shared by the curl callbacks and the polling loop for one request. It borrows the handle and the
// Get, which must outlive the transfer. The flags record why a transfer was cut short, because
// curl itself sees only a callback that returned the wrong count.
struct GetState {
  CURL* h = nullptr;
  const Get* get = nullptr;
  std::chrono::steady_clock::time_point start, last_data;
  std::chrono::nanoseconds idle_limit{};
  bool connected = false, timed_out = false, stopped = false, bad_status = false;
  long status = 0;
  std::exception_ptr error;

  void touch() { last_data = std::chrono::steady_clock::now(); }
};

size_t on_header(char* p, size_t size, size_t n, void* ud) {
  auto* st = static_cast<GetState*>(ud);
  const size_t len = size * n;
  st->touch();
  const std::string_view line(p, len);
  // curl hands over one header line at a time, and the blank line marks the end of a header block.
  // Only then is the status judged, and interim 1xx blocks are passed over to wait for the final
  // one.
  if (line != "\r\n" && line != "\n") return len;
  long code = 0;
  curl_easy_getinfo(st->h, CURLINFO_RESPONSE_CODE, &code);
  if (code >= 100 && code < 200) return len;  // interim response
  st->status = code;
  if (code < 200 || code > 299) {
    st->bad_status = true;
    // Returning less than len makes curl abort, so the body of an error page is never fetched.
    // Redirects end here as well, since curl does not follow them unless told to.
    return 0;
  }
  try {
    if (st->get->on_success && !st->get->on_success()) {
      st->stopped = true;
      return 0;
    }
  } catch (...) {
    // An exception must not unwind through libcurl's C code. It is kept here and https_get throws
    // it again after the transfer.
    st->error = std::current_exception();
    return 0;
  }
  return len;
}

size_t on_body(char* p, size_t size, size_t n, void* ud) {
  auto* st = static_cast<GetState*>(ud);
  const size_t len = size * n;
  st->touch();
  try {
    if (!st->get->on_data(std::string_view(p, len))) {
      st->stopped = true;
      // curl takes any count other than len as an error. For an empty chunk 0 would equal len and
      // mean success, so 1 is returned to stop there.
      return len == 0 ? 1 : 0;
    }
  } catch (...) {
    st->error = std::current_exception();
    return len == 0 ? 1 : 0;
  }
  return len;
}

// Runs the transfer; once connected (CURLOPT_CONNECTTIMEOUT bounds that), no
// wait for data may last longer than the idle limit. The exchange as a whole
// has no limit.
CURLcode run_with_idle_limit(GetState& st) {
  using namespace std::chrono;
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), st.h) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      rc = CURLE_RECV_ERROR;
      break;
    }
    if (!running) break;
    long wait_ms = 1000;
    if (!st.connected) {
      curl_off_t us = 0;
      // This time stays 0 until the TLS handshake is done. The idle clock then starts no earlier
      // than the end of the handshake, so a slow connection does not use up the allowance for
      // data.
      if (curl_easy_getinfo(st.h, CURLINFO_APPCONNECT_TIME_T, &us) == CURLE_OK && us > 0) {
        st.connected = true;
        st.last_data = std::max(st.last_data, st.start + microseconds(us));
      }
    }
    if (st.connected) {
      const auto left = st.idle_limit - (steady_clock::now() - st.last_data);
      if (left <= nanoseconds::zero()) {
        st.timed_out = true;
        break;
      }
      // Rounding up keeps a remaining fraction of a millisecond from becoming 0, and the clamp
      // wakes the loop at least once a second. With 19.5 s left it waits at most 1000 ms, with 0.2
      // ms left it waits 1 ms.
      wait_ms = std::clamp<long>(static_cast<long>(ceil<milliseconds>(left).count()), 1, 1000);
    }
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
  int left = 0;
  // curl reports the outcome of the transfer as a message on the multi handle, not through
  // curl_multi_perform. After an idle time-out there is no such message and rc stays CURLE_OK, so
  // the caller has to look at timed_out too.
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == st.h) rc = msg->data.result;
  curl_multi_remove_handle(multi.get(), st.h);
  return rc;
}

GetResult https_get(const std::string& url, const std::vector<std::string>& headers, double timeout, const Get& get) {
  curl_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) throw std::runtime_error("cannot start an HTTPS request");
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  list = curl_slist_append(list, "Accept:");  // no header of curl's own besides Host
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(list, curl_slist_free_all);

  GetState st;
  st.h = h.get();
  st.get = &get;
  st.idle_limit = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(timeout));
  char errbuf[CURL_ERROR_SIZE] = {};
  // At least 1 ms, because curl reads 0 as its own default connect time-out. The same number of
  // seconds bounds the connection here and each silence afterwards.
  const long timeout_ms = std::max(1L, static_cast<long>(std::llround(timeout * 1000)));

  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2);  // or later
  curl_easy_setopt(c, CURLOPT_CAINFO, nullptr);
  curl_easy_setopt(c, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, use_default_verify_paths);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(kChunk));
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &st);

  st.start = st.last_data = std::chrono::steady_clock::now();
  const CURLcode rc = run_with_idle_limit(st);
  if (st.error) std::rethrow_exception(st.error);

  GetResult r;
  r.status = st.status;
  r.stopped = st.stopped;
  // A refused status and a requested stop both make curl report an aborted transfer. They are
  // returned before rc is looked at, so that this consequence is not taken for a network failure.
  if (st.bad_status) return r;
  if (st.stopped) return r;
  if (rc != CURLE_OK || st.timed_out) {
    r.failed = true;
    if (st.timed_out) {
      char text[96];
      std::snprintf(text, sizeof text, "timed out: no data for %g seconds", timeout);
      r.error = text;
    } else {
      r.error = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    }
  }
  return r;
}

}  // namespace

namespace detail {

bool ed25519_ok(std::string_view key32, std::string_view sig, std::string_view msg) {
  if (key32.size() != 32 || sig.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key32.data()), 32),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // No digest is named because Ed25519 does its own hashing and needs the whole message in one
  // call. The result is compared with 1, since errors can be negative and would otherwise count as
  // true.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
}

std::string b64_lenient(std::string_view s) {
  auto bytes = vyn::base64_lenient(s, vyn::Base64Alphabet::standard);
  if (!bytes) throw std::invalid_argument("base64 text that leaves a quantum open");
  return *bytes;
}

std::string sha256_hex(std::string_view data) {
  Sha256 sha;
  sha.update(data);
  return sha.hex();
}

}  // namespace detail

// Reads up to four runs of digits as numbers and ignores what follows the first '-'.
// "v5.10.2-beta" gives 5, 10, 2, 0, so 10 ranks above 9 where a text comparison would not. Missing
// parts are 0, and a run too long for 64 bits stays at the maximum instead of wrapping round to a
// small number.
VersionKey vkey(std::string_view v) {
  v = v.substr(0, v.find('-'));
  VersionKey key{0, 0, 0, 0};
  std::size_t n = 0;
  for (std::size_t i = 0; i < v.size() && n < key.size();) {
    if (!is_digit(v[i])) {
      ++i;
      continue;
    }
    std::uint64_t x = 0;
    for (; i < v.size() && is_digit(v[i]); ++i) {
      const unsigned d = v[i] - '0';
      x = x > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                   : x * 10 + d;
    }
    key[n++] = x;
  }
  return key;
}

std::string b64u(std::string_view s) {
  std::string t(s);
  // Restores the padding that base64url text usually omits: 43 characters, the length of a 32-byte
  // key, get one '=', and a multiple of four gets none.
  t.append((4 - t.size() % 4) % 4, '=');
  auto bytes = vyn::base64_lenient(t, vyn::Base64Alphabet::either);
  if (!bytes) throw std::invalid_argument("base64url text that leaves a quantum open");
  return *bytes;
}

// Rebuilds the exact text that was signed: the feed's tag, then one line per field in this fixed
// order. Changing the order, a separator or the way size is written makes existing signatures
// fail. The notes enter as a hash, so line breaks in them cannot pass for further fields.
std::string message(const std::string& product, const vyn::json& m, const FeedTable& feeds) {
  const FeedRow& row = feeds.at(product);
  const auto size = size_text(m.at("size"));
  if (!size) throw std::invalid_argument("size is not an integer");
  const std::string notes = m.contains("notes") ? vyn::text_of(m.at("notes")) : std::string();
  std::string out = row.tag;
  for (const char* k : {"product", "version", "url", "sha256"}) out += "\n" + vyn::text_of(m.at(k));
  out += "\n" + *size;
  out += "\n" + vyn::text_of(m.at("min_edition"));
  out += "\n" + detail::sha256_hex(notes);
  return out;
}

VerifiedManifest verify(const std::string& product, const vyn::json& m, const FeedTable& feeds) {
  const FeedRow& row = feeds.at(product);
  for (const char* k : {"product", "version", "url", "sha256", "size", "min_edition", "sig"}) {
    // The object test sits inside the loop, so a manifest that is an array or a number is reported
    // as missing "product" and m.at is never reached on it.
    if (!m.is_object() || !m.contains(k)) throw UpdateError(std::string("latest.json is missing ") + k);
  }
  const auto& p = m.at("product");
  if (!p.is_string() || p.get_ref<const std::string&>() != product)
    throw UpdateError("latest.json is for " + vyn::text_of(p));
  if (!url_ok(vyn::text_of(m.at("url")), row)) throw UpdateError("latest.json points outside the update server");
  bool ok = false;
  try {
    const std::string key = b64u(row.key);
    const std::string sig = detail::b64_lenient(vyn::text_of(m.at("sig")));
    ok = detail::ed25519_ok(key, sig, message(product, m, feeds));
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) throw UpdateError("latest.json signature is not valid");
  return VerifiedManifest(m);
}

VerifiedManifest fetch_latest(const std::string& product, double timeout, const FeedTable& feeds) {
  const FeedRow& row = feeds.at(product);
  std::string body;
  Get get;
  get.on_data = [&](std::string_view chunk) {
    // With 65000 bytes held, a chunk of 1000 adds 536 and stops the transfer, while a body of
    // exactly 65536 bytes passes. The cut text still goes to the parser, as r.stopped is not
    // examined.
    const std::size_t room = kManifestCap - body.size();
    body.append(chunk.substr(0, room));
    return chunk.size() <= room;  // what follows the cap is never read
  };
  const GetResult r =
      https_get(row.url + "latest.json", {"User-Agent: " + UA, "Cache-Control: no-cache"}, timeout, get);
  if (r.status == 404) throw UpdateError("nothing published yet");
  if (r.status != 0 && (r.status < 200 || r.status > 299))
    throw UpdateError("update server said " + std::to_string(r.status));
  if (r.failed) throw UpdateError("can't reach the update server: " + r.error);
  if (body.starts_with("\xEF\xBB\xBF"))
    throw UpdateError("can't reach the update server: unexpected UTF-8 byte-order mark");
  vyn::json parsed;
  try {
    parsed = vyn::parse_json(body, vyn::LongIntegers::as_digits);  // `size` is signed as written
  } catch (const vyn::json::exception& e) {
    throw UpdateError(std::string("can't reach the update server: ") + e.what());
  }
  return verify(product, parsed, feeds);
}

std::optional<VerifiedManifest> newer(const std::string& product, std::string_view current, const FeedTable& feeds) {
  VerifiedManifest m = fetch_latest(product, 20, feeds);
  // Strictly greater, so the same or an older version is not offered. Because vkey drops what
  // follows '-', "5.2.0" is not newer than "5.2.0-beta".
  if (vkey(vyn::text_of(m.json().at("version"))) > vkey(current)) return m;
  return std::nullopt;
}

fs::path download(const VerifiedManifest& manifest, const fs::path& dest_dir, const Progress& progress) {
  const vyn::json& m = manifest.json();
  // The system's temporary folder is shared with every local user.
  const vyn::platform::PrivateDir dir(dest_dir);
  const std::string url = vyn::text_of(m.at("url"));
  const auto cut = url.find_last_of("/\\");
  const std::string name = cut == std::string::npos ? url : url.substr(cut + 1);
  const std::string part_name = name + ".part";
  const fs::path part = dest_dir / part_name;

  const std::int64_t size = size_value(m.at("size"));
  std::int64_t got = 0;
  Sha256 sha;
  std::optional<vyn::platform::NewFile> out;
  bool too_big = false;
  std::string file_error;
  auto file_failed = [&](const char* what, const std::system_error& e) {
    file_error = std::string(what) + " " + part.string() + ": " + e.code().message();
    return false;
  };

  Get get;
  // Runs once the status is known to be 2xx, so a refused request creates no file. File errors are
  // kept as text and stop the transfer, which lets them be reported as such further down.
  get.on_success = [&] {
    try {
      out.emplace(dir.create(part_name));
      return true;
    } catch (const std::system_error& e) {
      return file_failed("cannot open", e);
    }
  };
  get.on_data = [&](std::string_view chunk) {
    got += static_cast<std::int64_t>(chunk.size());
    // Checked before hashing and writing, so the file never grows beyond the signed size: at size
    // 10, chunks of 8 and 4 bytes stop at the second with only 8 written.
    if (got > size) {
      too_big = true;
      return false;
    }
    sha.update(chunk);
    try {
      out->write(chunk);
    } catch (const std::system_error& e) {
      return file_failed("cannot write", e);
    }
    if (progress) progress(got, size);
    return true;
  };
  const GetResult r = https_get(url, {"User-Agent: " + UA}, kDownloadTimeout, get);
  if (out) {
    try {
      out->close();
    } catch (const std::system_error& e) {
      // Closing can bring up a late write error. It is recorded only when nothing went wrong
      // earlier, so the first cause is the one reported.
      if (file_error.empty() && !too_big) file_failed("cannot write", e);
    }
  }
  if (too_big) throw UpdateError("download is bigger than latest.json says");
  if (!file_error.empty()) throw UpdateError("download failed: " + file_error);
  if (r.status != 0 && (r.status < 200 || r.status > 299))
    throw UpdateError("download failed: the server said HTTP " + std::to_string(r.status));
  if (r.failed) throw UpdateError("download failed: " + r.error);

  std::string want = vyn::text_of(m.at("sha256"));
  for (char& c : want)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (got != size || sha.hex() != want) {
    dir.remove(part_name);
    throw UpdateError("the downloaded installer doesn't match latest.json - not installed");
  }
  // The final name appears only after size and digest have matched, so a file under that name from
  // this call is a complete one.
  dir.rename(part_name, name);
  return dest_dir / name;
}

}  // namespace qmrnupd
