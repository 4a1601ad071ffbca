// fetch_latest, newer and download against the HTTPS update-server fixture.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>

#include "qmrnupd/update_client.h"
#include "tests/support/child.h"
#include "tests/support/test_time.h"
#include "update_manifests.h"
#include "update_server.h"

namespace {
namespace fs = std::filesystem;
using qmrnupd::UpdateError;
using updfix::Reply;
using vyn::json;
using Clock = std::chrono::steady_clock;
using Step = vyn::testing::OtherUserStep;
using vyn::testing::kSlowdown;
using vyn::testing::scaled;

// Drives the update client end to end against a local HTTPS server: a test publishes a manifest or
// an installer as a prepared Reply, calls fetch_latest, newer or download, and compares the
// outcome as text. UpdateServerTest holds the signing keys, the server and a feed table that
// points at it. UpdateDownload adds a temporary download folder and a record of the progress
// calls, and SharedTempDownload moves that folder to a place where a second local user can write.
// Many error texts are matched literally, so rewording a message in the client means changing the
// expectations here.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string random_bytes(std::size_t n) {
  // The length is the seed, so the same size gives the same bytes on every run and a failure can
  // be repeated.
  std::mt19937_64 rng(n);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Changes only a to f, which is enough for a hex digest: "9af" becomes "9AF".
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

Reply body(std::string text, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(text);
  return r;
}

class UpdateServerTest : public ::testing::Test {
 protected:
  // googletest calls this once before a suite's first test, hence before any fixture constructs
  // its server. Derived fixtures inherit it.
  static void SetUpTestSuite() { updfix::test_ca_dir(); }

  updfix::SigningKey tech, customer;
  updfix::UpdateServer server;
  // Members are initialised in the order of declaration, and this one reads server, tech and
  // customer, so it has to stay below them.
  qmrnupd::FeedTable feeds = updfix::test_feeds(server.base(), tech, customer);

  // Only the version follows the argument; the installer's name stays Setup-5.2.0.exe even when
  // NewerComparesVersionKeys passes something else.
  json signed_manifest(const std::string& version = "5.2.0") {
    json m = updfix::unsigned_manifest(feeds, "vyntech", "Setup-5.2.0.exe", version);
    return updfix::sign(m, "vyntech", feeds, tech);
  }
  void publish(const json& m) { server.serve("/vyn-tech/latest.json", body(vyn::dump(m))); }

  // fetch_latest's outcome: "accepted" or the UpdateError's text.
  std::string fetch(double timeout = 5, const qmrnupd::FeedTable* table = nullptr) {
    // Only UpdateError becomes text. An exception of another type escapes and fails the test, so
    // each use also checks the kind of error.
    try {
      qmrnupd::fetch_latest("vyntech", timeout, table ? *table : feeds);
      return "accepted";
    } catch (const UpdateError& e) {
      return e.what();
    }
  }
};

TEST_F(UpdateServerTest, FetchesAndVerifiesTheManifestWithItsHeaders) {
  const json m = signed_manifest();
  publish(m);
  EXPECT_EQ(vyn::dump(qmrnupd::fetch_latest("vyntech", 5, feeds).json()), vyn::dump(m));
  // The same server is reached by name instead of by address. The manifest is built and signed
  // from this second table, and fetch must be given the same table.
  auto by_name = updfix::test_feeds(server.base("localhost"), tech, customer);
  json m2 = updfix::unsigned_manifest(by_name, "vyntech");
  updfix::sign(m2, "vyntech", by_name, tech);
  publish(m2);
  EXPECT_EQ(fetch(5, &by_name), "accepted");

  const auto reqs = server.requests();
  // One request for each of the two fetches: neither a retry nor a preliminary request is made.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/vyn-tech/latest.json");
  EXPECT_EQ(reqs[0].header("user-agent"), qmrnupd::UA);
  EXPECT_EQ(reqs[0].header("cache-control"), "no-cache");
}

TEST_F(UpdateServerTest, NewerComparesVersionKeys) {
  // Versions compare as numbers, so 5.1.10 is above 5.1.9, and missing parts count as zero, so 5.1
  // equals 5.1.0. A fifth part is ignored, as is everything from the first dash on: 5.2.0-rc1
  // equals 5.2.0, and "-5" is left with nothing and equals 0.0.0.0.
  const struct {
    const char* published;
    const char* current;
    bool newer;
  } cases[] = {
      {"5.1.1", "5.1.1", false},    {"5.1.1.1", "5.1.1", true}, {"5.2", "5.1.1", true},
      {"6", "5.1.1", true},         {"5.1", "5.1.0", false},    {"5.2.0-rc1", "5.2.0", false},
      {"5.2.0-rc1", "5.1.9", true}, {"build 6", "5.9", true},   {"1.2.3.4.5", "1.2.3.4", false},
      {"5.1.10", "5.1.9", true},    {"", "0", false},           {"-5", "0.0.0.0", false},
  };
  for (const auto& c : cases) {
    const json m = signed_manifest(c.published);
    publish(m);
    const auto got = qmrnupd::newer("vyntech", c.current, feeds);
    // newer returns an empty optional when the published version is equal or older, and the
    // verified manifest otherwise.
    EXPECT_EQ(got.has_value(), c.newer) << c.published << " vs " << c.current;
    if (got) {
      EXPECT_EQ(vyn::dump(got->json()), vyn::dump(m));
    }
  }
}

TEST_F(UpdateServerTest, FailuresOfTheManifestFetch) {
  const std::string reach = "can't reach the update server: ";
  const std::string good = vyn::dump(signed_manifest());
  Reply broken = body(good);
  // Announces 100 bytes more than are sent. The manifest itself arrives whole, so the refusal has
  // to come from the incomplete transfer and not from the parser.
  broken.content_length = good.size() + 100;
  const std::string parser = reach + "[json.exception.parse_error";
  // Complete but for a product that, shown in the refusal, would recurse once per level.
  const std::string nested_product =
      R"({"product": )" + std::string(32000, '[') + std::string(32000, ']') + good.substr(good.find(','));
  // A status other than success decides before the body is looked at, and a 302 is reported
  // instead of followed. The array case parses well but has no product at its top level, which is
  // why it fails on a missing field. The nested product takes 64000 bytes of brackets, so the
  // depth limit refuses it and not the size cap.
  const struct {
    const char* what;
    Reply reply;
    std::string want;
    bool whole;  // else the text starts with want and goes on with the error's own text
  } cases[] = {
      {"404", body("no such feed", 404), "nothing published yet", true},
      {"500", body("oops", 500), "update server said 500", true},
      {"403 empty", body("", 403), "update server said 403", true},
      {"redirect", body("", 302), "update server said 302", true},
      {"plain text", body("Service temporarily unavailable"), parser, false},
      {"empty body", body(""), parser, false},
      {"not UTF-8", body("{\"product\": \"vyn\xff\"}"), parser, false},
      {"byte-order mark", body("\xEF\xBB\xBF" + good), reach, false},
      {"broken transfer", broken, reach, false},
      {"JSON array", body("[" + good + "]"), "latest.json is missing product", true},
      {"number beyond a double", body(R"({"size": 1e400})"),
       reach + "[json.exception.out_of_range.406] number overflow parsing '1e400'", true},
      {"nested 32000 deep, within the cap", body(nested_product),
       reach + "[json.exception.parse_error.101] parse error: nested deeper than 64 levels", true},
  };
  for (const auto& c : cases) {
    server.serve("/vyn-tech/latest.json", c.reply);
    const std::string got = fetch();
    if (c.whole) {
      EXPECT_EQ(got, c.want) << c.what;
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << c.what << ": " << got;
      // The bare prefix would pass the line above; the extra length shows that a reason follows
      // it.
      EXPECT_GT(got.size(), c.want.size()) << c.what << ": " << got;
    }
  }
}

TEST_F(UpdateServerTest, ManifestIsReadUpTo65536Bytes) {
  json m = signed_manifest();
  m["pad"] = "";
  // Measured with an empty pad. Each 'x' needs no escaping and adds exactly one byte, so a pad of
  // 65536 - bare brings the text to 65536. The pad is added after signing and the manifest is
  // still accepted, so this field is not part of the signed message.
  const std::size_t bare = vyn::dump(m).size();
  m["pad"] = std::string(65536 - bare, 'x');
  ASSERT_EQ(vyn::dump(m).size(), 65536u);
  publish(m);
  EXPECT_EQ(fetch(), "accepted");

  m["pad"] = std::string(65536 - bare + 1, 'x');  // the closing brace is byte 65537
  publish(m);
  // The cap cuts the text instead of refusing it: the parser gets JSON without its closing brace,
  // hence a parse error and no message about size.
  EXPECT_TRUE(fetch().starts_with("can't reach the update server: [json.exception.parse_error")) << fetch();
  // What follows the first 65536 bytes is never waited for.
  m["pad"] = std::string(1 << 18, 'x');
  Reply more = body(vyn::dump(m));
  // The first piece already exceeds the 65536 bytes that are read, and the rest comes only after a
  // 3 s pause (longer in slow builds).
  more.piece = 70000;
  more.gap = scaled(std::chrono::milliseconds(3000));
  server.serve("/vyn-tech/latest.json", more);
  const auto t0 = Clock::now();
  EXPECT_TRUE(fetch(1).starts_with("can't reach the update server: [json.exception.parse_error"));
  // In a plain build this lies below both the 1 s time-out and the pause, so the fetch must have
  // ended on the first piece alone.
  EXPECT_LT(Clock::now() - t0, scaled(std::chrono::milliseconds(900)));
}

TEST_F(UpdateServerTest, RefusedServersAndNoServer) {
  publish(signed_manifest());
  // The client's own texts; the last one starts with the OpenSSL version.
  const std::pair<const char*, std::string> cases[] = {
      {"untrusted", ": SSL certificate problem: unable to get local issuer certificate"},
      {"self-signed", ": SSL certificate problem: self-signed certificate"},
      {"expired", ": SSL certificate problem: certificate has expired"},
      {"other-host", ": SSL: no alternative certificate subject name matches target host name '127.0.0.1'"},
      {"tls1.0-only", ":SSL routines::tlsv1 alert protocol version"},
  };
  // Each case has its own server, feed table and correctly signed manifest, so the TLS handshake
  // is the only thing left that can fail.
  for (const auto& [cert, reason] : cases) {
    updfix::UpdateServer other(cert);
    auto there = updfix::test_feeds(other.base(), tech, customer);
    json m = updfix::unsigned_manifest(there, "vyntech");
    other.serve("/vyn-tech/latest.json", body(vyn::dump(updfix::sign(m, "vyntech", there, tech))));
    const std::string got = fetch(5, &there);
    EXPECT_TRUE(got.starts_with("can't reach the update server") && got.ends_with(reason)) << cert << ": " << got;
  }
  unsigned short closed = 0;
  {
    // The server lives only in this block. Its port is kept and then has no listener, so the
    // connection below is refused.
    updfix::UpdateServer gone;
    closed = gone.port();
  }
  auto nowhere = updfix::test_feeds("https://127.0.0.1:" + std::to_string(closed), tech, customer);
  EXPECT_TRUE(fetch(5, &nowhere).starts_with("can't reach the update server: "));
}

TEST_F(UpdateServerTest, TimeoutBoundsEachWaitNotTheWholeExchange) {
  // The time-out (1 s in a plain build) and the server's pauses grow together
  // in slow builds, so that the drip's pauses stay well inside the time-out.
  const double timeout = kSlowdown;
  auto ms = [](int n) { return scaled(std::chrono::milliseconds(n)); };
  const std::string good = vyn::dump(signed_manifest());
  Reply silent = body(good);
  silent.delay = ms(2500);
  Reply stalls = body(good);  // half the body, then nothing for longer than the time-out
  // Just over half the body makes two pieces with one pause between them.
  stalls.piece = good.size() / 2 + 1;
  stalls.gap = ms(2500);
  Reply drips = body(good);  // slow in all, but never silent for the whole time-out
  // Just over a sixth of the body makes six pieces. The five pauses of 350 ms add up to 1.75 s
  // against a time-out of 1 s, though no single pause comes near it.
  drips.piece = good.size() / 6 + 1;
  drips.gap = ms(350);
  const struct {
    const char* what;
    Reply reply;
    bool ok;
  } cases[] = {{"silent server", silent, false}, {"stall mid-body", stalls, false}, {"drip", drips, true}};
  for (const auto& c : cases) {
    server.serve("/vyn-tech/latest.json", c.reply);
    const auto t0 = Clock::now();
    SCOPED_TRACE(c.what);
    const std::string got = fetch(timeout);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (c.ok) {
      EXPECT_EQ(got, "accepted") << c.what;
      // Without this lower bound the drip could pass simply by being quick, and would say nothing
      // about waits that add up.
      EXPECT_GT(secs, 1.2 * timeout) << c.what << " took longer than the time-out in all";
    } else {
      EXPECT_TRUE(got.starts_with("can't reach the update server: ")) << c.what << ": " << got;
      // The lower bound shows that the client did wait for its time-out, the upper one that it
      // gave up before the server's pause of 2.5 time-outs was over.
      EXPECT_GT(secs, 0.9 * timeout) << c.what;
      EXPECT_LT(secs, 1.6 * timeout) << c.what;
    }
  }
}

TEST_F(UpdateServerTest, TimeoutBoundsTheConnection) {
  // Accepts TCP connections (the kernel does) but never answers the TLS hello.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The port was left at zero, so the kernel chose a free one at bind; getsockname writes it into
  // addr for the URL below.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto mute = updfix::test_feeds("https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), tech, customer);
  const auto t0 = Clock::now();
  const std::string got = fetch(1, &mute);
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  EXPECT_TRUE(got.starts_with("can't reach the update server: ")) << got;
  EXPECT_GT(secs, 0.9);
  // The time-out is a fixed 1 s here. Only the allowance of 0.6 s on top grows in slow builds.
  EXPECT_LT(secs, 1 + 0.6 * kSlowdown);
}

// Adds the download folder and the paths expected in it. dest is derived from tmp, and installer
// and part from dest, once at construction: they don't follow a later change of dest, so a fixture
// that moves it must set all three.
class UpdateDownload : public UpdateServerTest {
 protected:
  updfix::TempDir tmp;
  fs::path dest = tmp.path() / "Quillmoren-VYN-Tech-update";
  fs::path installer = dest / "Setup-5.2.0.exe";
  fs::path part = dest / "Setup-5.2.0.exe.part";
  // More than four blocks of 65536 bytes, so a full download makes at least five progress calls.
  std::string content = random_bytes(300000);
  // Filled by fetch_installer's callback and not cleared between downloads, so after two downloads
  // in one test it holds the calls of both.
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;

  // Digest and size are separate arguments, so a test can describe something other than what it
  // serves. They must be set before signing. The digest is always in upper case, so every download
  // through this helper also needs a comparison that ignores case.
  qmrnupd::VerifiedManifest manifest_for(const std::string& data, std::int64_t size) {
    json m = updfix::unsigned_manifest(feeds, "vyntech");
    m["sha256"] = upper(qmrnupd::detail::sha256_hex(data));
    m["size"] = size;
    return qmrnupd::verify("vyntech", updfix::sign(m, "vyntech", feeds, tech), feeds);
  }
  // Serves `served` as the installer and downloads it against a manifest for `content`.
  std::string fetch_installer(Reply served, const std::string& data, std::int64_t size) {
    server.serve("/vyn-tech/Setup-5.2.0.exe", std::move(served));
    try {
      const fs::path got = qmrnupd::download(manifest_for(data, size), dest,
                                             [&](std::int64_t g, std::int64_t s) { calls.emplace_back(g, s); });
      EXPECT_EQ(got, installer);
      return "ok";
    } catch (const UpdateError& e) {
      return e.what();
    }
  }
  // Progress must rise strictly, by at most 65536 a call, with the same total each time. For
  // 300000 bytes the shortest valid run is 65536, 131072, 196608, 262144, 300000. It starts from
  // zero, so it suits a test with a single download.
  void expect_progress_up_to(std::int64_t last, std::int64_t size) {
    ASSERT_FALSE(calls.empty());
    std::int64_t prev = 0;
    for (const auto& [g, s] : calls) {
      EXPECT_GT(g, prev);
      EXPECT_LE(g - prev, 65536);
      EXPECT_EQ(s, size);
      prev = g;
    }
    EXPECT_EQ(prev, last);
  }
};

// A size written as a JSON integer is signed with exactly its digits, also
// beyond what 64 bits hold; the download then refuses it before fetching.
TEST_F(UpdateDownload, SizeBeyondEveryInstallerIsSignedAsWrittenThenRefused) {
  // 18446744073709551617 is 2^64 + 1 and would become 1 if it wrapped in 64 bits;
  // 9223372036854775808 is one past the largest signed 64-bit value.
  for (const char* size :
       {"18446744073709551617", "123456789012345678901234567890", "18446744073709551616", "9223372036854775808"}) {
    SCOPED_TRACE(size);
    json m = updfix::unsigned_manifest(feeds, "vyntech");
    m["size"] = size;  // its digits, as the signed message takes them
    updfix::sign(m, "vyntech", feeds, tech);
    std::string text = vyn::dump(m);
    const std::string quoted = std::string("\"size\": \"") + size + "\"";
    ASSERT_NE(text.find(quoted), std::string::npos);
    // Done on the text after signing, because a json value can't hold such an integer exactly. The
    // quotes go and the digits stay, so the signature made over the digits still has to match.
    text.replace(text.find(quoted), quoted.size(), std::string("\"size\": ") + size);
    server.serve("/vyn-tech/latest.json", body(text));
    EXPECT_EQ(fetch(), "accepted");

    const auto got = qmrnupd::fetch_latest("vyntech", 5, feeds);
    try {
      qmrnupd::download(got, dest);
      ADD_FAILURE() << "downloaded";
    } catch (const UpdateError& e) {
      EXPECT_STREQ(e.what(), "the size in latest.json is too large");
    }
  }
  // Only manifest requests reached the server, so each refusal came before the installer was asked
  // for.
  for (const auto& r : server.requests()) EXPECT_EQ(r.target, "/vyn-tech/latest.json");
}

TEST_F(UpdateDownload, ExactSizeWithUpperCaseDigestReplacesAnOlderInstaller) {
  fs::create_directories(dest);
  put(installer, "old installer");
  // Longer than the new installer: if the part file were opened without being emptied, 200000 old
  // bytes would remain at its end and the comparison below would fail.
  put(part, std::string(500000, 'j'));  // left behind by an earlier attempt
  EXPECT_EQ(fetch_installer(body(content), content, content.size()), "ok");
  EXPECT_EQ(slurp(installer), content);
  EXPECT_FALSE(fs::exists(part));
  expect_progress_up_to(content.size(), content.size());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("user-agent"), qmrnupd::UA);
  // Unlike the manifest, the installer is requested without a no-cache header.
  EXPECT_FALSE(reqs[0].header("cache-control"));
}

TEST_F(UpdateDownload, OneByteTooManyStopsBeforeWritingIt) {
  const std::string longer = content + "!";
  EXPECT_EQ(fetch_installer(body(longer), content, content.size()), "download is bigger than latest.json says");
  ASSERT_TRUE(fs::exists(part));
  const std::string kept = slurp(part);
  // How much was written before the surplus byte showed depends on how the data arrived, so the
  // test asks only for a true beginning of the content, and for progress that ends at the same
  // count.
  EXPECT_LE(kept.size(), content.size());
  EXPECT_EQ(kept, content.substr(0, kept.size()));
  expect_progress_up_to(kept.size(), content.size());
  EXPECT_FALSE(fs::exists(installer));
}

TEST_F(UpdateDownload, ShortOrWrongInstallerLeavesNoPartFile) {
  const std::string mismatch = "the downloaded installer doesn't match latest.json - not installed";
  fs::create_directories(dest);
  put(installer, "old installer");
  std::string bent = content;
  // Flips one bit and keeps the length, so only the digest can tell the difference. The other
  // case, one byte short, ends as a complete transfer and gets the same message.
  bent[1000] ^= 1;
  EXPECT_EQ(fetch_installer(body(content.substr(0, content.size() - 1)), content, content.size()), mismatch);
  EXPECT_FALSE(fs::exists(part));
  EXPECT_EQ(fetch_installer(body(bent), content, content.size()), mismatch);
  EXPECT_FALSE(fs::exists(part));
  // The existing installer is replaced only after the new one has passed its check.
  EXPECT_EQ(slurp(installer), "old installer");
}

TEST_F(UpdateDownload, EmptyInstallerOfSizeZero) {
  EXPECT_EQ(fetch_installer(body(""), "", 0), "ok");
  // With no data there is no progress call, yet the empty file is still created and moved to its
  // final name.
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(fs::exists(installer));
  EXPECT_EQ(fs::file_size(installer), 0u);
}

TEST_F(UpdateDownload, NoSuccessStatusCreatesNoPartFile) {
  fs::create_directories(dest);
  put(part, "earlier part");
  for (int status : {500, 404}) {
    const std::string got = fetch_installer(body("error page", status), content, content.size());
    EXPECT_TRUE(got.starts_with("download failed: ")) << got;
    EXPECT_GT(got.size(), std::string("download failed: ").size());
    // The old part file is untouched, so the status must be checked before that file is opened for
    // writing.
    EXPECT_EQ(slurp(part), "earlier part");
    EXPECT_FALSE(fs::exists(installer));
  }
  fs::remove(part);
  // The same with no earlier part file and an empty error body: nothing may be created.
  Reply empty500 = body("", 500);
  EXPECT_TRUE(fetch_installer(empty500, content, content.size()).starts_with("download failed: "));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(calls.empty());
}

TEST_F(UpdateDownload, BrokenTransferKeepsWhatWasWritten) {
  Reply broken = body(content.substr(0, 100000));
  // Promises 300000 bytes and sends 100000.
  broken.content_length = content.size();
  const std::string got = fetch_installer(broken, content, content.size());
  EXPECT_TRUE(got.starts_with("download failed: ")) << got;
  // A transfer that breaks off leaves its part file, with every received byte in it. A finished
  // transfer that fails the check has its part file removed, as
  // ShortOrWrongInstallerLeavesNoPartFile shows.
  EXPECT_EQ(slurp(part), content.substr(0, 100000));
  EXPECT_FALSE(fs::exists(installer));
}

TEST_F(UpdateDownload, RefusedServerIsADownloadFailure) {
  const std::pair<const char*, std::string> cases[] = {
      {"untrusted", ": SSL certificate problem: unable to get local issuer certificate"},
      {"tls1.0-only", ":SSL routines::tlsv1 alert protocol version"},
  };
  for (const auto& [cert, reason] : cases) {
    updfix::UpdateServer other(cert);
    // manifest_for reads the feeds member, so the member itself is replaced; a local table would
    // leave the download pointed at the fixture's own server.
    feeds = updfix::test_feeds(other.base(), tech, customer);
    other.serve("/vyn-tech/Setup-5.2.0.exe", body(content));
    const auto m = manifest_for(content, content.size());
    try {
      qmrnupd::download(m, dest);
      ADD_FAILURE() << "a refused server was believed: " << cert;
    } catch (const UpdateError& e) {
      const std::string got = e.what();
      EXPECT_TRUE(got.starts_with("download failed") && got.ends_with(reason)) << cert << ": " << got;
    }
    EXPECT_FALSE(fs::exists(part)) << cert;
  }
}

TEST_F(UpdateDownload, FileSystemFailures) {
  server.serve("/vyn-tech/Setup-5.2.0.exe", body(content));
  const auto m = manifest_for(content, content.size());
  // The folder cannot be made: a file stands where a parent should be.
  put(tmp.path() / "blocker", "x");
  // A folder that can't be made surfaces as filesystem_error, while a part file that can't be
  // opened, below, is an UpdateError. Callers have to handle both.
  EXPECT_THROW(qmrnupd::download(m, tmp.path() / "blocker" / "sub"), fs::filesystem_error);
  // The part file cannot be opened: a folder has its name.
  fs::create_directories(part);
  try {
    qmrnupd::download(m, dest);
    ADD_FAILURE() << "the part file was opened";
  } catch (const UpdateError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("download failed: ")) << e.what();
  }
  // The folder is empty, so a plain remove is enough; left in place it would make the next case
  // fail at opening instead of at the move.
  fs::remove(part);
  // The final move fails: a non-empty folder has the installer's name.
  fs::create_directories(installer / "inside");
  EXPECT_THROW(qmrnupd::download(m, dest), fs::filesystem_error);
}

// The download folder lies in a temporary folder that every local user
// shares: what another user puts there first must not reach our files.
class SharedTempDownload : public UpdateDownload {
 protected:
  void SetUp() override {
    if (!vyn::testing::can_act_as_other_user()) GTEST_SKIP() << "needs root to act as a second user";
    // The second user has to pass through the temporary folder to reach the shared one inside it.
    fs::permissions(tmp.path(), fs::perms(0755));
    shared = tmp.path() / "shared";
    fs::create_directory(shared);
    // Anyone may create entries here, but the sticky bit lets a user remove or rename only their
    // own.
    fs::permissions(shared, fs::perms(01777));  // as /tmp
    dest = shared / "Quillmoren-VYN-Tech-update";
    installer = dest / "Setup-5.2.0.exe";
    part = dest / "Setup-5.2.0.exe.part";
    server.serve("/vyn-tech/Setup-5.2.0.exe", body(content));
  }
  // "ok", or the kind of error and its text.
  std::string attempt() {
    try {
      EXPECT_EQ(qmrnupd::download(manifest_for(content, content.size()), dest), installer);
      return "ok";
    } catch (const UpdateError& e) {
      return std::string("UpdateError: ") + e.what();
    } catch (const fs::filesystem_error& e) {
      return std::string("filesystem_error: ") + e.what();
    }
  }
  // The target of the planted links. It lies outside the shared folder, and its text changes if a
  // write ever follows one of them.
  fs::path shared, victim = tmp.path() / "victim";
};

TEST_F(SharedTempDownload, MissingFolderIsMadeForThisUserAlone) {
  EXPECT_EQ(attempt(), "ok");
  struct stat st {};
  ASSERT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask takes in the setuid, setgid and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(SharedTempDownload, WhatAnotherUserPreparedNeverReachesOurFiles) {
  const std::string refused = "filesystem_error: filesystem error: refusing a folder that ";
  const std::string why = ": Permission denied [" + dest.string() + "]";
  const fs::path theirs = shared / "theirs";
  // The first four cases must be refused because of the folder itself: its owner, its being a
  // link, or its open mode. In the last two the folder passes those checks and only its contents
  // were planted, so the download has to succeed without following the link.
  const struct {
    const char* what;
    bool ours_first;  // our user made the folder, open to all, before the other user came
    std::vector<Step> steps;
    bool taken_over;  // our user then owns the folder alone, with what was planted in it
    std::string want;
  } cases[] = {
      {"their folder, open to all",
       false,
       {Step::dir(dest, 0777), Step::link(part, victim)},
       false,
       refused + "belongs to another user" + why},
      {"their folder, closed to others",
       false,
       {Step::dir(dest, 0755), Step::link(part, victim)},
       false,
       refused + "belongs to another user" + why},
      {"a link in place of the folder",
       false,
       {Step::dir(theirs, 0777), Step::link(theirs / part.filename(), victim), Step::link(dest, theirs)},
       false,
       refused + "is a symbolic link" + why},
      {"our folder, open to all", true, {Step::link(part, victim)}, false, refused + "other users may write to" + why},
      // Planted while the folder was open; the folder is ours alone now.
      {"a link as the part file", false, {Step::dir(dest, 0777), Step::link(part, victim)}, true, "ok"},
      {"a link at the installer's name", false, {Step::dir(dest, 0777), Step::link(installer, victim)}, true, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(victim, "our user's own file");
    if (c.ours_first) {
      fs::create_directory(dest);
      fs::permissions(dest, fs::perms(0777));
    }
    ASSERT_TRUE(vyn::testing::as_other_user(c.steps));
    if (c.taken_over) {
      // Giving the folder to our user needs root, which SetUp has made sure of. What the other
      // user planted in it stays.
      ASSERT_EQ(::lchown(dest.c_str(), ::geteuid(), ::getegid()), 0);
      fs::permissions(dest, fs::perms(0700));
    }
    const auto requests_before = server.requests().size();
    EXPECT_EQ(attempt(), c.want);
    EXPECT_TRUE(slurp(victim) == "our user's own file") << "our user's file was written to";
    if (c.want == "ok") {
      // The move replaces a link at the installer's name instead of writing through it.
      EXPECT_FALSE(fs::is_symlink(installer));
      EXPECT_TRUE(slurp(installer) == content);
      // symlink_status looks at the name itself, so a leftover link would count as present
      // whatever it points to.
      EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    } else {
      EXPECT_EQ(server.requests().size(), requests_before) << "nothing is fetched into a folder that was refused";
    }
    // remove_all deletes a link and not its target, so the folder behind it needs its own call
    // before the next case.
    fs::remove_all(dest);
    fs::remove_all(theirs);
  }
}

}  // namespace
