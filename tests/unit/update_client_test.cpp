// Version keys, the signed message, and verification of forged manifests.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <limits>

#include "qmrnupd/update_client.h"
#include "update_manifests.h"
#include "update_server.h"

namespace {
using qmrnupd::UpdateError;
using qmrnupd::VersionKey;
using vyn::json;

// Two hex digits make one byte, so "af82" gives the bytes 0xaf and 0x82. Zero bytes survive
// because the result is a std::string, an empty input gives an empty string, and a last digit
// without a partner is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  // Adding 1 on the left keeps an empty input out of the loop; h.size() - 1 would wrap round to a
  // huge unsigned number instead.
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

// What verify says: "accepted" or the UpdateError's text; anything else escapes.
std::string outcome(const std::string& product, const json& m, const qmrnupd::FeedTable& feeds) {
  try {
    // Both sides are compared as dumped text. A mismatch marks the test as failed, but the
    // function still returns "accepted", so the caller's own comparison goes on to report
    // separately.
    const json back = qmrnupd::verify(product, m, feeds).json();
    EXPECT_EQ(vyn::dump(back), vyn::dump(m)) << "verify must return the manifest unchanged";
    return "accepted";
  } catch (const UpdateError& e) {
    return e.what();
  }
}

// Anything that is not a digit ends a run, so "v007.08b9" gives 7, 8 and 9, with leading zeros
// gone. The key holds four numbers: missing ones become 0 and a fifth is ignored. In "-5" the dash
// comes first, which leaves nothing to read.
TEST(UpdateVersionKey, ReadsDigitRunsBeforeTheFirstDash) {
  // A run too long for 64 bits stops at this value; it neither wraps nor throws, and the runs
  // after it are still read.
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const struct {
    const char* v;
    VersionKey want;
  } cases[] = {
      {"5.1.1", {5, 1, 1, 0}},
      {"5.1.1.1", {5, 1, 1, 1}},
      {"5.1.1-beta2", {5, 1, 1, 0}},
      {"5.2.0-rc1", {5, 2, 0, 0}},
      {"6", {6, 0, 0, 0}},
      {"build 6", {6, 0, 0, 0}},
      {"1.2.3.4.5", {1, 2, 3, 4}},
      {"", {0, 0, 0, 0}},
      {"-5", {0, 0, 0, 0}},
      {"v007.08b9", {7, 8, 9, 0}},
      {"99999999999999999999999.1", {max, 1, 0, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(qmrnupd::vkey(c.v), c.want) << c.v;
}

TEST(UpdateBase64, UrlFormWithoutPaddingAndLenientStandardForm) {
  EXPECT_EQ(qmrnupd::b64u(""), "");
  EXPECT_EQ(qmrnupd::b64u("Zg"), "f");
  EXPECT_EQ(qmrnupd::b64u("Zm8"), "fo");
  EXPECT_EQ(qmrnupd::b64u("Zm9v"), "foo");
  // Covers the two characters that differ from the standard alphabet. They stand for 62 and 63, so
  // the bits 111110 111111 111110 111111 regroup into the bytes fb ff bf.
  EXPECT_EQ(qmrnupd::b64u("-_-_"), "\xfb\xff\xbf");
  EXPECT_THROW(qmrnupd::b64u("Zm9vY"), std::invalid_argument);  // 1 more than a multiple of 4

  using qmrnupd::detail::b64_lenient;
  // The expected value is built with a length because a literal of zero bytes would end at its
  // first one and compare as empty.
  EXPECT_EQ(b64_lenient("AAAA"), std::string(3, '\0'));
  EXPECT_EQ(b64_lenient("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(b64_lenient("Zg=="), "f");
  EXPECT_EQ(b64_lenient("Zg==Zm9v"), "f");  // padding ends the data
  // Leniency covers line breaks and text after the padding, not missing padding: "Zg" is fine for
  // b64u above but throws here.
  EXPECT_THROW(b64_lenient("Zg"), std::invalid_argument);
  EXPECT_THROW(b64_lenient("Zg="), std::invalid_argument);
}

// The two mac feeds share both key and tag, so the product line of the signed message is what
// tells their manifests apart.
TEST(UpdateFeeds, RealTableUsesTheDeploymentSettings) {
  const std::string base(vyn::config::update_base);
  const struct {
    const char* product;
    const char* path;
    const char* tag;
    std::string_view key;
    const char* ext;
  } rows[] = {
      {"vyn", "/vyn-app/", "QMRNVYN1", vyn::config::customer_feed_key, nullptr},
      {"vyntech", "/vyn-tech/", "QMRNVYT1", vyn::config::tech_feed_key, nullptr},
      {"vyntech-mac-arm64", "/vyn-tech-mac/arm64/", "QMRNVYM1", vyn::config::tech_feed_key, "dmg"},
      {"vyntech-mac-x86_64", "/vyn-tech-mac/x86_64/", "QMRNVYM1", vyn::config::tech_feed_key, "dmg"},
  };
  // Together with the lookups below, equal sizes prove the table holds exactly these products:
  // at() throws for a missing one, and an extra one changes the count.
  ASSERT_EQ(qmrnupd::FEEDS.size(), std::size(rows));
  for (const auto& r : rows) {
    const auto& row = qmrnupd::FEEDS.at(r.product);
    EXPECT_EQ(row.url, base + r.path);
    EXPECT_EQ(row.tag, r.tag);
    EXPECT_EQ(row.key, r.key);
    // An Ed25519 public key is 32 bytes, so a truncated or padded setting shows up here and not as
    // a failed signature later.
    EXPECT_EQ(qmrnupd::b64u(row.key).size(), 32u) << r.product;
    // The null check has to come first, since building a std::string from a null pointer is
    // undefined.
    EXPECT_EQ(row.ext, r.ext ? std::optional<std::string>(r.ext) : std::nullopt);
  }
  // With equal keys, one signing key would be good for both the customer and the tech feeds.
  EXPECT_NE(vyn::config::customer_feed_key, vyn::config::tech_feed_key);
  EXPECT_EQ(qmrnupd::UA, "Quillmoren-VYN-Updater/5.1.1");
}

// GoogleTest builds a new fixture for each test, so a test may change feeds or its keys without
// affecting the next one.
class UpdateVerify : public ::testing::Test {
 protected:
  // Must stay above feeds: members are initialised in declaration order, and test_feeds takes both
  // keys.
  updfix::SigningKey tech, customer;
  qmrnupd::FeedTable feeds = updfix::test_feeds("https://update.test", tech, customer);

  // Gives a manifest that verify accepts, provided the name suits the product's feed. Only "vyn"
  // is signed with the customer key; every other product gets the tech key, so a new feed with its
  // own key needs a change here.
  json good(const std::string& product = "vyntech", const std::string& name = "Setup-5.2.0.exe") {
    json m = updfix::unsigned_manifest(feeds, product, name);
    return updfix::sign(m, product, feeds, product == "vyn" ? customer : tech);
  }
};

// The lines are tag, product, version, url, sha256, size, min_edition and the digest of the notes,
// with no newline after the last. Since the notes go in as a fixed-length digest, line breaks
// inside them cannot shift or add lines. Changing the layout invalidates signatures made over the
// old one.
TEST_F(UpdateVerify, SignedMessageIsEightLinesWithTheNotesDigest) {
  json m = updfix::unsigned_manifest(feeds, "vyntech");
  const std::string head =
      "QMRNVYT1\nvyntech\n5.2.0\nhttps://update.test/vyn-tech/Setup-5.2.0.exe\n"
      "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08\n1234\npro\n";
  EXPECT_EQ(qmrnupd::message("vyntech", m, feeds),
            head + "63cd0e2e8ddceaf04b8b710841ec5c9e9b6a48b3cfc71c0334611444f7f87b1c");
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  m["notes"] = "";
  EXPECT_EQ(qmrnupd::message("vyntech", m, feeds), head + empty_digest);
  // Absent notes count as empty ones, so the message stays at eight lines.
  m.erase("notes");
  EXPECT_EQ(qmrnupd::message("vyntech", m, feeds), head + empty_digest);
}

// Numbers are cut towards zero, so -12.7 becomes -12 and -0.5 becomes 0 without a sign. Strings
// must be digits only: "0012" reads as 12, but "-12" is refused although the number -5 is not. The
// largest unsigned 64-bit value must come through exactly, which a detour through double would
// spoil.
TEST_F(UpdateVerify, SizeIsReadAsAnInteger) {
  const struct {
    json size;
    const char* line;
  } readable[] = {
      {1234, "1234"},
      {-5, "-5"},
      {json::parse("12.7"), "12"},
      {json::parse("-12.7"), "-12"},
      {json::parse("-0.5"), "0"},
      {json::parse("1e3"), "1000"},
      {"0012", "12"},
      {"0", "0"},
      {json::parse("18446744073709551615"), "18446744073709551615"},
  };
  json m = updfix::unsigned_manifest(feeds, "vyntech");
  for (const auto& c : readable) {
    m["size"] = c.size;
    const std::string msg = qmrnupd::message("vyntech", m, feeds);
    // The newline in front and the min_edition line behind pin the whole size line; a bare search
    // for "12" would also succeed inside "1234".
    EXPECT_NE(msg.find(std::string("\n") + c.line + "\npro\n"), std::string::npos) << vyn::dump(c.size);
  }
  // The kind of exception is left open because verify turns it into its signature error, as the
  // "size abc" case in ForgedManifestsAreRefused shows.
  for (const json& bad : {json("abc"), json(""), json("1.5"), json("+12"), json("-12"), json(" 12"), json(true),
                          json(nullptr), json::array({1}), json::object()}) {
    m["size"] = bad;
    EXPECT_ANY_THROW(qmrnupd::message("vyntech", m, feeds)) << vyn::dump(bad);
  }
}

TEST_F(UpdateVerify, MissingKeysAreNamedInOrder) {
  // The order matters, as it is the order in which verify looks for the keys. "notes" is not
  // listed because a manifest may leave it out.
  const char* keys[] = {"product", "version", "url", "sha256", "size", "min_edition", "sig"};
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    json only = good();
    only.erase(keys[i]);
    EXPECT_EQ(outcome("vyntech", only, feeds), std::string("latest.json is missing ") + keys[i]);
    json rest = good();
    // Removes this key and all later ones, and the first must be the one named: at i = 4, size,
    // min_edition and sig are gone and the text says size.
    for (std::size_t j = i; j < std::size(keys); ++j) rest.erase(keys[j]);
    EXPECT_EQ(outcome("vyntech", rest, feeds), std::string("latest.json is missing ") + keys[i]);
  }
  json two = good();
  two.erase("size");
  two.erase("sig");
  EXPECT_EQ(outcome("vyntech", two, feeds), "latest.json is missing size");
  json nulls = good();
  nulls["min_edition"] = nullptr;  // present, so the signature is what fails
  EXPECT_EQ(outcome("vyntech", nulls, feeds), "latest.json signature is not valid");
  // A manifest that is not an object has no keys at all, so it fails on the first one and not with
  // a type error.
  for (const json& whole : {json::array({good()}), json("latest"), json(nullptr), json(5)})
    EXPECT_EQ(outcome("vyntech", whole, feeds), "latest.json is missing product") << vyn::dump(whole);
}

// The checks run in the order product, url, signature. The first case shows it: its url and key
// belong to another feed too, yet the product is what gets reported. An accepted url is a plain
// file name directly in the feed's folder with the lower-case extension and something before it.
// Values are signed as text, so even a change of letter case in sha256 breaks the signature.
TEST_F(UpdateVerify, ForgedManifestsAreRefused) {
  const std::string outside = "latest.json points outside the update server";
  const std::string bad_sig = "latest.json signature is not valid";
  const std::string tech_dir = "https://update.test/vyn-tech/";
  const struct Case {
    const char* what;
    std::function<void(json&)> change;
    bool resign;  // sign again after the change, so only the named check can fail
    std::string want;
  } cases[] = {
      {"customer feed's own manifest", [&](json& m) { m = good("vyn", "Setup.exe"); }, false, "latest.json is for vyn"},
      {"product in other case", [](json& m) { m["product"] = "VynTech"; }, true, "latest.json is for VynTech"},
      {"product not a string", [](json& m) { m["product"] = 7; }, true, "latest.json is for 7"},
      {"sub folder", [&](json& m) { m["url"] = tech_dir + "sub/Setup.exe"; }, true, outside},
      {"upper-case extension", [&](json& m) { m["url"] = tech_dir + "Setup.EXE"; }, true, outside},
      {"query", [&](json& m) { m["url"] = tech_dir + "Setup.exe?x=1"; }, true, outside},
      {"fragment", [&](json& m) { m["url"] = tech_dir + "Setup.exe#x"; }, true, outside},
      {"space", [&](json& m) { m["url"] = tech_dir + "Set up.exe"; }, true, outside},
      {"percent", [&](json& m) { m["url"] = tech_dir + "Set%20up.exe"; }, true, outside},
      {"backslash", [&](json& m) { m["url"] = tech_dir + "a\\Setup.exe"; }, true, outside},
      {"parent folder", [&](json& m) { m["url"] = tech_dir + "../Setup.exe"; }, true, outside},
      {"msi", [&](json& m) { m["url"] = tech_dir + "Setup.msi"; }, true, outside},
      {"extension alone", [&](json& m) { m["url"] = tech_dir + ".exe"; }, true, outside},
      {"folder alone", [&](json& m) { m["url"] = tech_dir; }, true, outside},
      {"other host", [](json& m) { m["url"] = "https://evil.test/vyn-tech/Setup.exe"; }, true, outside},
      {"host as prefix", [](json& m) { m["url"] = "https://update.test.evil/vyn-tech/Setup.exe"; }, true, outside},
      {"plain http", [](json& m) { m["url"] = "http://update.test/vyn-tech/Setup.exe"; }, true, outside},
      {"other feed folder", [](json& m) { m["url"] = "https://update.test/vyn-app/Setup.exe"; }, true, outside},
      {"url not a string", [](json& m) { m["url"] = json::array({"x"}); }, true, outside},
      {"sig AAAA", [](json& m) { m["sig"] = "AAAA"; }, false, bad_sig},
      {"63-byte sig", [](json& m) { m["sig"] = updfix::b64(std::string(63, 'x')); }, false, bad_sig},
      {"sig not base64", [](json& m) { m["sig"] = "Zg"; }, false, bad_sig},
      {"sig not a string", [](json& m) { m["sig"] = 12; }, false, bad_sig},
      {"size abc", [](json& m) { m["size"] = "abc"; }, false, bad_sig},
      {"version changed", [](json& m) { m["version"] = "5.2.1"; }, false, bad_sig},
      {"url changed", [&](json& m) { m["url"] = tech_dir + "Setup-5.2.1.exe"; }, false, bad_sig},
      {"sha256 changed",
       [](json& m) { m["sha256"] = "9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A09"; }, false,
       bad_sig},
      {"sha256 case changed",
       [](json& m) { m["sha256"] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"; }, false,
       bad_sig},
      {"size changed", [](json& m) { m["size"] = 1235; }, false, bad_sig},
      {"min_edition changed", [](json& m) { m["min_edition"] = "prp"; }, false, bad_sig},
      {"notes changed", [](json& m) { m["notes"] = "Grüße aus 5.3"; }, false, bad_sig},
      {"notes dropped", [](json& m) { m.erase("notes"); }, false, bad_sig},
      {"signed by the customer key",
       [&](json& m) { m["sig"] = customer.sign_b64(qmrnupd::message("vyntech", m, feeds)); }, false, bad_sig},
  };
  for (const auto& c : cases) {
    // Each case starts from a newly signed manifest, so no change carries over to the next.
    json m = good();
    c.change(m);
    // contains() goes first because operator[] on a missing key would add it as null and alter the
    // manifest under test.
    if (c.resign && m.contains("product") && m["product"].is_string())
      m["sig"] = tech.sign_b64(qmrnupd::message("vyntech", m, feeds));
    else if (c.resign) m["sig"] = tech.sign_b64("");  // product check comes first; any signature does
    EXPECT_EQ(outcome("vyntech", m, feeds), c.want) << c.what;
  }
  // Another feed tag in our own table: the same manifest no longer verifies.
  auto retagged = feeds;
  // The tag is the first line of the signed message and comes from the table, so this one edit
  // changes the bytes being verified while key and manifest stay the same.
  retagged.at("vyntech").tag = "QMRNVYX1";
  EXPECT_EQ(outcome("vyntech", good(), retagged), bad_sig);
  // Control for the check above: with the original table the same kind of manifest passes, so the
  // tag alone caused the refusal.
  EXPECT_EQ(outcome("vyntech", good(), feeds), "accepted");
}

TEST_F(UpdateVerify, GoodManifestsAreAccepted) {
  const struct Case {
    const char* what;
    std::string product, name;
    std::function<void(json&)> change;  // after signing
    std::string want;
  } cases[] = {
      {"plain", "vyntech", "Setup-5.2.0.exe", [](json&) {}, "accepted"},
      {"short name", "vyntech", "a.exe", [](json&) {}, "accepted"},
      {"added unsigned key", "vyntech", "a.exe",
       [](json& m) {
         m["channel"] = {{"x", 1}};
       },
       "accepted"},
      {"sig with line breaks", "vyntech", "a.exe",
       [](json& m) {
         std::string s = m["sig"];
         // The later position is filled first, so that this insertion does not move the offset
         // used by the next one.
         s.insert(40, "\r\n");
         s.insert(10, "\n");
         m["sig"] = s;
       },
       "accepted"},
      {"size as digits", "vyntech", "a.exe", [](json& m) { m["size"] = "0001234"; }, "accepted"},
      {"size with a fraction", "vyntech", "a.exe", [](json& m) { m["size"] = 1234.9; }, "accepted"},
      {"mac dmg", "vyntech-mac-arm64", "Setup.dmg", [](json&) {}, "accepted"},
      {"mac exe", "vyntech-mac-arm64", "Setup.exe", [](json&) {}, "latest.json points outside the update server"},
  };
  for (const auto& c : cases) {
    json m = good(c.product, c.name);
    c.change(m);
    EXPECT_EQ(outcome(c.product, m, feeds), c.want) << c.what;
  }
  // No notes and empty notes sign the same message.
  json m = updfix::unsigned_manifest(feeds, "vyntech");
  m.erase("notes");
  // sign also writes the signature into m, so its result can be ignored here.
  updfix::sign(m, "vyntech", feeds, tech);
  m["notes"] = "";
  EXPECT_EQ(outcome("vyntech", m, feeds), "accepted");
}

// An unknown product is a caller's mistake, not a bad manifest: std::out_of_range comes out, and
// code that catches only UpdateError will not stop it.
TEST_F(UpdateVerify, UnknownProductIsAFailedLookup) {
  EXPECT_THROW(qmrnupd::verify("nope", good(), feeds), std::out_of_range);
  EXPECT_THROW(qmrnupd::fetch_latest("nope", 1, feeds), std::out_of_range);
}

// Uses a second implementation as the signer, so an error shared by the fixture's signing and the
// verification cannot hide. The test needs an openssl command that can be run and that supports
// Ed25519.
TEST_F(UpdateVerify, ManifestSignedByTheOpensslCommand) {
  updfix::TempDir dir;
  const auto key = (dir.path() / "key.pem").string();
  const auto pub = (dir.path() / "pub.der").string();
  const auto msg = (dir.path() / "msg.bin").string();
  const auto sig = (dir.path() / "sig.bin").string();
  // These steps use ASSERT because each one reads a file written by an earlier one.
  ASSERT_EQ(updfix::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key}), 0);
  ASSERT_EQ(updfix::run({"openssl", "pkey", "-in", key, "-pubout", "-outform", "DER", "-out", pub}), 0);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string der = slurp(pub);
  ASSERT_EQ(der.size(), 44u);  // SubjectPublicKeyInfo: 12 bytes of header, then the raw key
  // From here the feed trusts the new key, in the unpadded base64url form the table uses, and no
  // longer the fixture's tech key.
  feeds.at("vyntech").key = updfix::b64url(der.substr(12));

  json m = updfix::unsigned_manifest(feeds, "vyntech");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before openssl reads it. Binary mode keeps the newlines as they are, since every byte is
  // signed.
  std::ofstream(msg, std::ios::binary) << qmrnupd::message("vyntech", m, feeds);
  // -rawin hands over the message itself and not a digest of it; Ed25519 does its own hashing.
  ASSERT_EQ(updfix::run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key, "-in", msg, "-out", sig}), 0);
  m["sig"] = updfix::b64(slurp(sig));
  EXPECT_EQ(outcome("vyntech", m, feeds), "accepted");
  // The signature is kept while a signed field changes, so the acceptance above really depended on
  // the content.
  m["min_edition"] = "basic";
  EXPECT_EQ(outcome("vyntech", m, feeds), "latest.json signature is not valid");
}

// Published vectors tie ed25519_ok to the standard and not just to the signer in the fixture. They
// cover an empty message, one and two bytes, and a long one that spans many hash blocks.
TEST(UpdateEd25519, Rfc8032Vectors) {
  const struct {
    const char* name;
    const char* key;
    const char* msg;
    const char* sig;
  } vectors[] = {
      {"TEST 1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46b"
       "d25bf5f0595bbe24655141438e7a100b"},
      {"TEST 2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c"
       "387b2eaeb4302aeeb00d291612bb0c00"},
      {"TEST 3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc659"
       "4a7c15e9716ed28dc027beceea1ec40a"},
      {"TEST 1024", "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
       "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f77b1"
       "e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20329d"
       "658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd177e93a"
       "7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a36553e"
       "06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928a8bbc10"
       "3b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70bdcb7ed1"
       "85ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a2297acbbb39d"
       "502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b13fd65f270"
       "88d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd62481d9089b"
       "eccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859dc65a46128ba"
       "b27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae0784504df543af8969b"
       "e3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495e056a9b47acdb7"
       "51fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb038dda0847dd988d"
       "cda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614ad6808d6f6ee34df"
       "f7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653a65040cf9bfd4aca7"
       "984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c17a3ca8e1b939ae49e4"
       "88acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc820e308aa342721aac09"
       "43bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f256656168e6c496afc5f"
       "b93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c225bc307ba537152f3f161"
       "0e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c6315cf4fde7cb68606937380d"
       "b2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8741c5ef68d3a101e8a3b8ca"
       "c60c905c15fc910840b94c00a0b9d0",
       "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d94b"
       "5e8fcd4f681e30a6ac00a9704a188a03"},
  };
  using qmrnupd::detail::ed25519_ok;
  for (const auto& v : vectors) {
    // The key travels as the feed table holds it: 43 characters of base64url.
    const std::string key = qmrnupd::b64u(updfix::b64url(unhex(v.key)));
    const std::string msg = unhex(v.msg), sig = unhex(v.sig);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_TRUE(ed25519_ok(key, sig, msg)) << v.name;
    std::string bent = sig;
    // Flips a single bit; together with the added byte and the 63-byte signature below, it shows
    // that each near miss returns false and does not throw.
    bent[5] ^= 1;
    EXPECT_FALSE(ed25519_ok(key, bent, msg)) << v.name;
    EXPECT_FALSE(ed25519_ok(key, sig, msg + "x")) << v.name;
    EXPECT_FALSE(ed25519_ok(key, sig.substr(0, 63), msg)) << v.name;
  }
  // The long literal is joined from many pieces, and two hex digits per byte give 2 * 1023 = 2046.
  // A lost row would show up here as a wrong length, not just as a puzzling signature failure.
  EXPECT_EQ(std::string_view(vectors[3].msg).size(), 2046u);  // the 1023-byte message
}

}  // namespace
