// The one-shot relay exchange against the scripted relay, a Python peer, a
// CONNECT proxy, and servers that refuse or stall.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "tests/fixtures/relay_fixture.h"
#include "tests/fixtures/test_peers.h"
#include "tests/support/test_time.h"
#include "vyn_tech/relay_call.h"

using namespace vyn;
using namespace vyn::test;
using namespace std::chrono_literals;

namespace {

// The failure text of a call that must fail.
std::string failure_of(const json& msg, double timeout, const std::string& url) {
  try {
    json r = relay_call(msg, timeout, url);
    // Marks the test as failed but goes on, so the remaining rows of a table still run. The text
    // returned next also fails an exact comparison.
    ADD_FAILURE() << "got a reply: " << r.dump();
    return "<no error>";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// A loopback socket bound to an ephemeral port; listening (connections wait in
// the backlog, never served) or not (connections refused).
struct BoundSocket {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  explicit BoundSocket(bool listening) {
    // Zeroed, so the port is 0 and bind picks a free one; getsockname then reads back which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    // Without listen the port stays reserved by this socket but refuses connections, so no other
    // program can take it during the test.
    if (listening) listen(fd, 8);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~BoundSocket() { close(fd); }
  std::string url() const { return "wss://127.0.0.1:" + std::to_string(port) + "/vyn/"; }
};

struct EnvGuard {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& k, const std::optional<std::string>& v) {
    const char* old = std::getenv(k.c_str());
    // The old value is copied before the change, since setenv may invalidate the pointer from
    // getenv. An empty optional records that the variable was not set.
    saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
    v ? setenv(k.c_str(), v->c_str(), 1) : unsetenv(k.c_str());
  }
  ~EnvGuard() {
    // Newest first, so a variable set twice ends up with its oldest value: with A changed to B and
    // then C, the saves are A, B, and undoing B and then A leaves A.
    for (auto it = saved.rbegin(); it != saved.rend(); ++it)
      it->second ? setenv(it->first.c_str(), it->second->c_str(), 1) : unsetenv(it->first.c_str());
  }
};

const json request =
    json::parse(R"({"type": "tech", "token": "a.b.c", "name": "Zoë 😀", "action": "whoami", "grant": "", "n": 1.0})");
// The exact text expected on the wire: keys in their original order, a space after each comma and
// colon, non-ASCII characters escaped, the emoji as a surrogate pair, and 1.0 kept with its
// fraction.
const std::string request_text =
    R"({"type": "tech", "token": "a.b.c", "name": "Zo\u00eb \ud83d\ude00", "action": "whoami", "grant": "", "n": 1.0})";

class RelayCall : public ::testing::Test {
 protected:
  void SetUp() override {
    test_certs();
    // Proxy settings of the machine running the tests would redirect the calls. The guard belongs
    // to the fixture, which is new for each test, so they are restored afterwards.
    env.set("https_proxy", std::nullopt);
    env.set("HTTPS_PROXY", std::nullopt);
    env.set("no_proxy", std::nullopt);
    env.set("NO_PROXY", std::nullopt);
  }
  EnvGuard env;
};

}  // namespace

TEST_F(RelayCall, SendsTheStandardFormAndGivesTheReply) {
  RelayFixture relay;
  relay.push({Step::wait_for(1), Step::text(R"({"type":"ok","yubikey":true,"x":"\u00e9"})")});
  const json reply = relay_call(request, 15, relay.url());
  // The escape and the literal character parse to the same string, so this compares values and not
  // spelling.
  EXPECT_EQ(reply, json::parse(R"({"type":"ok","yubikey":true,"x":"é"})"));
  const ConnRecord c = relay.wait_ended(0);
  ASSERT_EQ(c.got.size(), 1u);
  EXPECT_EQ(c.got[0], (Received{false, request_text}));
  EXPECT_TRUE(c.closing_handshake);
  EXPECT_EQ(c.close_code, 1000);
}

TEST_F(RelayCall, ReplyOfExactlyTheLimitIsAccepted) {
  RelayFixture relay;
  // Two quotes plus 1048574 letters make 1048576 bytes, exactly 1 MiB. Parsing drops the quotes,
  // hence the size expected below. The reply goes out as a binary message, which must be accepted
  // like text.
  const std::string body = "\"" + std::string(1048576 - 2, 'x') + "\"";
  relay.push({Step::wait_for(1), Step::binary(body)});
  EXPECT_EQ(relay_call(request, 15, relay.url()).get<std::string>().size(), 1048574u);
  EXPECT_EQ(relay.wait_ended(0).close_code, 1000);
}

TEST_F(RelayCall, FailuresOnAnOpenConnection) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double timeout;
    std::string error;  // the exact text, or a part of it when contains is set
    bool contains;
    std::uint16_t close_code;  // what the relay gets back
  };
  // A reply that arrives whole but cannot be used still ends with the normal close code 1000. One
  // byte over the limit, 1048577 spaces, ends with 1009, the standard code for a message too big.
  // A close from the relay's side is answered with its own code. When no answer comes, the error
  // text is empty.
  const std::vector<Case> cases = {
      {"not JSON", {Step::wait_for(1), Step::text("hello")}, 15, "parse_error", true, 1000},
      {"JSON nested 100000 deep",
       {Step::wait_for(1),
        Step::text(R"({"type":"computers","computers":)" + std::string(100000, '[') + std::string(100000, ']') + "}")},
       15,
       "[json.exception.parse_error.101] parse error: nested deeper than 64 levels",
       false,
       1000},
      {"over 1 MiB",
       {Step::wait_for(1), Step::text(std::string(1048577, ' '))},
       15,
       "exceeded the locally configured limit",
       true,
       1009},
      {"closed first",
       {Step::wait_for(1), Step::close(1000)},
       15,
       "The WebSocket stream was gracefully closed at both endpoints",
       false,
       1000},
      {"closed with 1011",
       {Step::wait_for(1), Step::close(1011, "boom")},
       15,
       "received close code 1011 (boom)",
       false,
       1011},
      {"never answers", {}, 1, "", false, 1000},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RelayFixture relay;
    relay.push(k.steps);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string err = failure_of(request, k.timeout, relay.url());
    if (k.contains) EXPECT_NE(err.find(k.error), std::string::npos) << err;
    else EXPECT_EQ(err, k.error);
    const ConnRecord c = relay.wait_ended(0);
    // Whatever goes wrong later, the request itself must have arrived unchanged, even in the row
    // that gets no answer.
    EXPECT_EQ(c.got.size() > 0 ? c.got[0].data : "", request_text);
    EXPECT_TRUE(c.closing_handshake);
    EXPECT_EQ(c.close_code, k.close_code);
    // Only the one-second row is timed. It must really wait for its timeout; 950 ms leaves a
    // little room for timer rounding.
    if (k.timeout < 2) {
      EXPECT_GE(std::chrono::steady_clock::now() - t0, 950ms);
    }
  }
}

TEST_F(RelayCall, DroppedConnectionIsAnError) {
  RelayFixture relay;
  relay.push({Step::wait_for(1), Step::drop()});
  // Any wording will do here. A call that wrongly succeeds is caught inside failure_of, not by
  // this check.
  EXPECT_FALSE(failure_of(request, 15, relay.url()).empty());
}

// The certificate for another host appears twice because a name and an IP address are matched
// separately and give different reasons. The first row shows that the good certificate also covers
// the bare address.
TEST_F(RelayCall, ServersThatAreNotTrustedAreRefusedWithTheReason) {
  using Cert = RelayFixture::Cert;
  const struct {
    Cert cert;
    const char* host;
    std::string error;  // empty: the exchange goes through
  } cases[] = {
      {Cert::server, "127.0.0.1", ""},
      {Cert::untrusted, "localhost", "certificate verify failed: unable to get local issuer certificate"},
      {Cert::self_signed, "localhost", "certificate verify failed: self-signed certificate"},
      {Cert::expired, "localhost", "certificate verify failed: certificate has expired"},
      {Cert::other_host, "localhost", "certificate verify failed: hostname mismatch"},
      {Cert::other_host, "127.0.0.1", "certificate verify failed: IP address mismatch"},
      {Cert::tls10_only, "localhost", "tlsv1 alert protocol version (SSL routines)"},
  };
  for (const auto& k : cases) {
    RelayFixture relay(k.cert);
    relay.push({Step::wait_for(1), Step::text(R"({"type":"ok"})")});
    const std::string url = "wss://" + std::string(k.host) + ":" + std::to_string(relay.port()) + "/vyn/";
    SCOPED_TRACE(url + " with certificate " + std::to_string(static_cast<int>(k.cert)));
    if (k.error.empty()) {
      EXPECT_EQ(relay_call(request, 15, url)["type"], "ok");
      continue;
    }
    EXPECT_EQ(failure_of(request, 15, url), k.error);
    const ConnRecord c = relay.wait_ended(0);
    // The refusal must come during the TLS handshake, before the WebSocket opens, so the request
    // with its token never reaches such a server.
    EXPECT_FALSE(c.opened);
    EXPECT_TRUE(c.got.empty());
  }
}

TEST_F(RelayCall, RefusedConnection) {
  // Bound but not listening, and kept alive through the call so the port stays refused.
  BoundSocket closed(false);
  EXPECT_EQ(failure_of(request, 15, closed.url()), "Connection refused");
}

TEST_F(RelayCall, OpeningIsBoundedByTheTimeout) {
  BoundSocket stalled(true);  // TCP connects, TLS never answers
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of(request, 1, stalled.url()), "The socket was closed due to a timeout");
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 950ms);
  // The lower bound shows that the call waited, the upper one that the timeout covers the TLS
  // handshake as well. The two seconds of slack are passed through scaled.
  EXPECT_LT(took, 1s + vyn::testing::scaled(2s));
}

TEST_F(RelayCall, ProxyTunnelFromTheEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;  // PROXY stands for the proxy's address
    bool through_proxy;
  };
  // The relay is addressed as localhost. An entry matches as the whole name or as a domain suffix,
  // and blanks after the comma are ignored; "notlocalhost" merely ends in the same letters and
  // must not switch the proxy off.
  const std::vector<Case> cases = {
      {"https_proxy", {{"https_proxy", "http://PROXY/"}}, true},
      {"HTTPS_PROXY without a scheme", {{"HTTPS_PROXY", "PROXY"}}, true},
      {"no_proxy names the host", {{"https_proxy", "http://PROXY"}, {"no_proxy", "example.org, localhost"}}, false},
      {"NO_PROXY as a domain suffix", {{"https_proxy", "http://PROXY"}, {"NO_PROXY", ".localhost"}}, false},
      {"no_proxy *", {{"https_proxy", "http://PROXY"}, {"no_proxy", "*"}}, false},
      {"no_proxy for another host", {{"https_proxy", "http://PROXY"}, {"no_proxy", "notlocalhost,example.org"}}, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RelayFixture relay;
    relay.push({Step::wait_for(1), Step::text(R"({"type":"ok"})")});
    ConnectProxy proxy;
    // One guard per row: its variables are gone again before the next row starts, so a no_proxy
    // cannot leak into it.
    EnvGuard g;
    for (auto [key, value] : k.env) {
      if (auto p = value.find("PROXY"); p != std::string::npos)
        value.replace(p, 5, "127.0.0.1:" + std::to_string(proxy.port()));
      g.set(key, value);
    }
    EXPECT_EQ(relay_call(request, 15, relay.url())["type"], "ok");
    const auto seen = proxy.requests();
    if (k.through_proxy) {
      // Stops the test unless there is exactly one request, because the next line indexes the
      // list.
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0], "CONNECT localhost:" + std::to_string(relay.port()) + " HTTP/1.1");
    } else {
      EXPECT_TRUE(seen.empty());
    }
    EXPECT_EQ(relay.wait_ended(0).close_code, 1000);
  }
}

TEST_F(RelayCall, ProxyRefusingTheTunnel) {
  RelayFixture relay;
  ConnectProxy proxy("403 Forbidden");
  env.set("https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port()));
  EXPECT_EQ(failure_of(request, 15, relay.url()), "Tunnel connection failed: 403 Forbidden");
  // A refused tunnel must not lead to a direct connection to the relay instead.
  EXPECT_EQ(relay.connections(), 0u);
}

TEST_F(RelayCall, AgainstPythonWebsockets) {
  PyRelay peer("echo");
  // Each call opens a connection of its own, so two rounds must leave two records with one message
  // each.
  for (int i = 0; i < 2; ++i) {
    const json reply = relay_call(request, 15, peer.url());
    EXPECT_EQ(reply["type"], "echo");
    EXPECT_EQ(reply["got"], request_text);
  }
  const auto records = peer.finish();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    // Dumping the text as JSON adds the quotes and escapes it needs to sit inside the outer
    // literal; parsing then gives back the same string.
    EXPECT_EQ(r["got"], json::parse("[[false, " + json(request_text).dump() + "]]"));
    EXPECT_EQ(r["close_code"], 1000);
  }
}
