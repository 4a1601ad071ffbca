// Signed update client: the feed table, manifest fetch and Ed25519
// verification, version comparison and the checked installer download.
// No UI and no state besides the constant tables; safe on any thread.
#pragma once
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"
#include "qmrnupd/version.h"
#include "vyn_config.h"

namespace qmrnupd {

inline const std::string UA = "Quillmoren-VYN-Updater/" + std::string(VERSION);

struct FeedRow {
  std::string url;  // feed folder, ends in "/"
  std::string tag;  // first line of the signed message
  std::string key;  // Ed25519 public key, 43 characters of base64url
  std::string name;
  std::optional<std::string> ext;  // installer extension; "exe" when absent
};
using FeedTable = std::map<std::string, FeedRow, std::less<>>;

inline const FeedTable FEEDS = [] {
  const std::string base(vyn::config::update_base);
  const std::string customer(vyn::config::customer_feed_key);
  const std::string tech(vyn::config::tech_feed_key);
  return FeedTable{
      {"vyn", {base + "/vyn-app/", "QMRNVYN1", customer, "Quillmoren VYN Client", std::nullopt}},
      {"vyntech", {base + "/vyn-tech/", "QMRNVYT1", tech, "Quillmoren VYN Tech", std::nullopt}},
      {"vyntech-mac-arm64", {base + "/vyn-tech-mac/arm64/", "QMRNVYM1", tech, "Quillmoren VYN Tech (Mac)", "dmg"}},
      {"vyntech-mac-x86_64", {base + "/vyn-tech-mac/x86_64/", "QMRNVYM1", tech, "Quillmoren VYN Tech (Mac)", "dmg"}},
  };
}();

// The one error of this module; its text is written for the user.
class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using VersionKey = std::array<std::uint64_t, 4>;
VersionKey vkey(std::string_view v);

// Base64url without the trailing "=" to bytes; throws std::invalid_argument.
std::string b64u(std::string_view s);

// The eight-line signed message of manifest m for the feed row of product.
// Throws when a field is missing or `size` is not an integer.
std::string message(const std::string& product, const vyn::json& m, const FeedTable& feeds = FEEDS);

class VerifiedManifest;

// Returns m, unchanged, when it passes every check, else throws UpdateError.
// An unknown product is a failed lookup (std::out_of_range).
VerifiedManifest verify(const std::string& product, const vyn::json& m, const FeedTable& feeds = FEEDS);

// A manifest that verify has accepted for its feed: nothing else makes one.
class VerifiedManifest {
 public:
  const vyn::json& json() const { return m_; }

 private:
  friend VerifiedManifest verify(const std::string&, const vyn::json&, const FeedTable&);
  explicit VerifiedManifest(vyn::json m) : m_(std::move(m)) {}
  vyn::json m_;
};

// timeout in seconds bounds the connection and each wait for data.
VerifiedManifest fetch_latest(const std::string& product, double timeout = 20, const FeedTable& feeds = FEEDS);

std::optional<VerifiedManifest> newer(const std::string& product, std::string_view current,
                                      const FeedTable& feeds = FEEDS);

using Progress = std::function<void(std::int64_t got, std::int64_t size)>;

// Fetches the manifest's installer into dest_dir and returns its path.
// dest_dir is used only as a folder of this user's alone (made so when
// missing, see platform::PrivateDir); a folder refused, one that cannot be
// made and a failed final move throw std::filesystem::filesystem_error.
std::filesystem::path download(const VerifiedManifest& manifest, const std::filesystem::path& dest_dir,
                               const Progress& progress = {});

namespace detail {
// Pure Ed25519 (no pre-hash, no context) with a raw 32-byte public key.
bool ed25519_ok(std::string_view key32, std::string_view sig, std::string_view msg);
// Standard base64 that skips characters outside its alphabet; throws on bad padding.
std::string b64_lenient(std::string_view s);
std::string sha256_hex(std::string_view data);
}  // namespace detail

}  // namespace qmrnupd
