// The session's network half against the scripted relay and a Python peer.
#include "vyn_tech/session_net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/fixtures/relay_fixture.h"
#include "tests/fixtures/test_peers.h"
#include "tests/support/test_time.h"

using namespace vyn;
using namespace vyn::test;
using namespace std::chrono_literals;
using vyn::testing::scaled;

namespace {

const json first = json::parse(
    R"({"type": "tech", "token": "t.k.n", "name": "Zoë", "action": "join", "grant": "", "code": "1234567890"})");
const std::string first_text =
    R"({"type": "tech", "token": "t.k.n", "name": "Zo\u00eb", "action": "join", "grant": "", "code": "1234567890"})";
// Unlike first_text, the acknowledgement has no blanks between its parts.
const Received ack{false, R"({"type":"ack"})"};
const Received first_msg{false, first_text};

// One session, polled the way its window polls it.
struct Session {
  // Declared before net because members are initialized in this order and the constructor hands
  // app to the SessionNet.
  std::shared_ptr<AppLink> app = std::make_shared<AppLink>("", AppLink::UiSteps{});
  std::shared_ptr<SessionNet> net;
  std::vector<std::string> statuses;
  int posted = 0;  // closures the network thread queued for the UI (need_key, refresh_later)

  explicit Session(const std::string& url, SessionNet::Timing t = {})
      : net(std::make_shared<SessionNet>(app, url, t)) {}

  // Empties both queues. Statuses are kept in the order they came; closures are counted and
  // dropped without being called.
  void poll() {
    while (auto s = net->next_status()) statuses.push_back(*s);
    while (app->take()) ++posted;
  }
  // Polls before each check, so done() sees fresh data and is asked at least once. The deadline is
  // looked at after the check, so a condition met by the last poll still counts. Returns false on
  // time-out, for the caller to assert on.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + scaled(limit);
    for (;;) {
      poll();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Searches the whole list, not just its end, because one poll can bring in several statuses at
  // once.
  bool until_status(const std::string& s) {
    return until([&] { return std::find(statuses.begin(), statuses.end(), s) != statuses.end(); });
  }
  // Both signs are needed: the closing status comes first and the list reload is posted after it,
  // so stopping at the status could leave posted at 0. A session that posts something earlier
  // needs a stricter condition.
  bool until_end() {
    return until([&] { return !statuses.empty() && statuses.back().starts_with("■ ") && posted > 0; });
  }
};

// Makes the relay hold back its steps until the client's first message is in: {close} becomes
// {wait_for(1), close}. Without it a script could close the connection before that message was
// recorded.
std::vector<Step> after_first(std::vector<Step> steps) {
  steps.insert(steps.begin(), Step::wait_for(1));
  return steps;
}

}  // namespace

// googletest builds a new fixture for each test, so connection 0 is the first one that test made.
// Tests that loop over cases make a relay per case for the same reason.
class SessionNetTest : public ::testing::Test {
 protected:
  void SetUp() override { test_certs(); }
  RelayFixture relay;
};

TEST_F(SessionNetTest, ClosedWhileOpeningSendsNothing) {
  relay.push(Script{{}, 400ms});
  Session s(relay.url());
  s.net->start(first);
  // Called right after start, with the connection still opening. The handshake is nevertheless
  // completed and then closed with 1000, and the first message is held back, as the relay's record
  // shows below.
  s.net->close_connection();
  // True as soon as the close is asked for, before the network thread has reported the end.
  EXPECT_TRUE(s.net->closed());
  ASSERT_TRUE(s.until_end());
  EXPECT_EQ(s.statuses, std::vector<std::string>{"■ Disconnected."});
  EXPECT_EQ(s.posted, 1);  // the list reload
  const ConnRecord c = relay.wait_ended(0);
  EXPECT_TRUE(c.opened);
  EXPECT_TRUE(c.got.empty());
  EXPECT_TRUE(c.closing_handshake);
  EXPECT_EQ(c.close_code, 1000);
}

TEST_F(SessionNetTest, CloseOfALiveSessionIsANormalClosure) {
  // The script has no close step, so the end seen here comes from the client.
  relay.push(after_first({Step::text(R"({"type":"waiting"})"), Step::text(R"({"type":"session_start"})")}));
  Session s(relay.url());
  s.net->start(first);
  ASSERT_TRUE(s.until_status("Connected — click the screen to send keystrokes."));
  // session_start makes the session live; its end clears the flag again, which is checked further
  // down.
  EXPECT_TRUE(s.net->live());
  s.net->close_connection();
  ASSERT_TRUE(s.until_end());
  EXPECT_EQ(s.statuses,
            (std::vector<std::string>{"Waiting for the customer to click Allow…",
                                      "Connected — click the screen to send keystrokes.", "■ Disconnected."}));
  EXPECT_FALSE(s.net->live());
  EXPECT_EQ(s.posted, 1);
  const ConnRecord c = relay.wait_ended(0);
  // Neither waiting nor session_start is answered, so the first message stays the only one.
  EXPECT_EQ(c.got, std::vector<Received>{first_msg});
  EXPECT_TRUE(c.closing_handshake);
  EXPECT_EQ(c.close_code, 1000);
}

TEST_F(SessionNetTest, EveryImageIsAcknowledgedAndOnlyTheNewestKept) {
  struct Case {
    const char* name;
    std::vector<std::string> images;
  };
  // The payloads need not be real pictures: any binary message, even an empty one, is acknowledged
  // and kept. The length 5 counts the two leading bytes and "one".
  for (const auto& k : std::vector<Case>{{"two images", {std::string("\xff\xd8one", 5), std::string(300000, 'b')}},
                                         {"an empty image", {""}}}) {
    SCOPED_TRACE(k.name);
    RelayFixture r;
    std::vector<Step> steps{Step::wait_for(1)};
    for (const auto& img : k.images) steps.push_back(Step::binary(img));
    // wait_for counts from the start of the connection: two images make 3, the first message and
    // two acknowledgements. Closing earlier could cut off an acknowledgement still under way.
    steps.push_back(Step::wait_for(1 + k.images.size()));
    steps.push_back(Step::close(1000));
    r.push(steps);
    Session s(r.url());
    s.net->start(first);
    ASSERT_TRUE(s.until_end());
    EXPECT_EQ(s.statuses, std::vector<std::string>{"■ Disconnected."});
    // Nothing was taken during the session, so the second image has replaced the first. Taking
    // empties the slot, and the next call gives nullopt. For the empty image the first call gives
    // an empty string, which is not the same as nullopt.
    EXPECT_EQ(s.net->take_latest(), std::optional<std::string>(k.images.back()));
    EXPECT_EQ(s.net->take_latest(), std::nullopt);
    std::vector<Received> expected{first_msg};
    expected.insert(expected.end(), k.images.size(), ack);
    EXPECT_EQ(r.wait_ended(0).got, expected);
  }
}

TEST_F(SessionNetTest, EventsAndHowTheSessionEnds) {
  // Ends the status whenever view_only counts as true: 1, "yes" and [0] do, 0 and a missing key do
  // not. A device that is empty, null, false, 0 or missing is shown as iPhone.
  const std::string view_only = ". VIEW ONLY: Apple does not allow remote control of iPhones/iPads.";
  struct Case {
    const char* name;
    std::vector<Step> steps;         // after the first message
    std::vector<std::string> shown;  // every status text; the last may be a prefix
    bool last_is_prefix = false;
    // One closure is the list reload; need_yubikey queues another before it.
    int posted = 1;
  };
  auto text = [](const char* s) { return Step::text(s); };
  // An error is shown at once and its text is kept for the closing line, so "Code expired." ends
  // as "■ Code expired.". The last reason wins: host_left after an error replaces it, an error
  // after host_left does the same the other way round. host_left by itself adds no status before
  // the end. Codes 1000, 1001 and none read as a plain disconnect, 1011 as a failure. Sizes are
  // shown as sent: 800.5 keeps its fraction and the string "600" loses its quotes.
  const std::vector<Case> cases = {
      {"closed at once", {Step::close(1000)}, {"■ Disconnected."}},
      {"closed with 1001", {Step::close(1001)}, {"■ Disconnected."}},
      {"closed without a code", {Step::close(0)}, {"■ Disconnected."}},
      {"remote screen",
       {text(R"({"type":"waiting"})"), text(R"({"type":"session_start"})"),
        text(R"({"type":"screen_info","w":1920,"h":1080,"view_only":false})"), Step::close()},
       {"Waiting for the customer to click Allow…", "Connected — click the screen to send keystrokes.",
        "Connected — remote screen 1920×1080. Click the screen to type.", "■ Disconnected."}},
      {"view only without device",
       {text(R"({"type":"screen_info","view_only":true,"w":1170,"h":2532})"), Step::close()},
       {"Connected — iPhone screen 1170×2532" + view_only, "■ Disconnected."}},
      {"view only, device empty, null, false or zero",
       {text(R"({"type":"screen_info","view_only":1,"device":"","w":1170,"h":2532})"),
        text(R"({"type":"screen_info","view_only":"yes","device":null,"w":1,"h":2})"),
        text(R"({"type":"screen_info","view_only":[0],"device":false,"w":1,"h":2})"),
        text(R"({"type":"screen_info","view_only":true,"device":0,"w":1,"h":2})"), Step::close()},
       {"Connected — iPhone screen 1170×2532" + view_only, "Connected — iPhone screen 1×2" + view_only,
        "Connected — iPhone screen 1×2" + view_only, "Connected — iPhone screen 1×2" + view_only, "■ Disconnected."}},
      {"view only on an iPad; view_only zero or absent",
       {text(R"({"type":"screen_info","view_only":true,"device":"iPad Pro","w":2048,"h":2732})"),
        text(R"({"type":"screen_info","view_only":0,"device":"iPad","w":800,"h":600})"),
        text(R"({"type":"screen_info","w":800.5,"h":"600"})"), Step::close()},
       {"Connected — iPad Pro screen 2048×2732" + view_only,
        "Connected — remote screen 800×600. Click the screen to type.",
        "Connected — remote screen 800.5×600. Click the screen to type.", "■ Disconnected."}},
      {"error then close",
       {text(R"({"type":"error","message":"Code expired."})"), Step::close()},
       {"Code expired.", "■ Code expired."}},
      {"error without message", {text(R"({"type":"error"})"), Step::close()}, {"Error", "■ Error"}},
      {"error then host_left",
       {text(R"({"type":"error","message":"boom"})"), text(R"({"type":"host_left"})"), Step::close()},
       {"boom", "■ The remote PC disconnected."}},
      {"host_left then error",
       {text(R"({"type":"host_left"})"), text(R"({"type":"error","message":"boom"})"), Step::close()},
       {"boom", "■ boom"}},
      {"need_yubikey",
       {text(R"({"type":"error","message":"Owner login required.","code":"need_yubikey"})"), Step::close()},
       {"Owner login required.", "■ Owner login required."},
       false,
       2},
      {"ignored messages",
       {text(R"({"type":"bogus"})"), text(R"({"kind":"waiting"})"), text(R"({"type":7})"),
        text(R"({"type":"error","code":"other","message":"x"})"), Step::close()},
       {"x", "■ x"}},
      {"closed with 1011", {Step::close(1011)}, {"■ Connection failed: received close code 1011"}},
      {"dropped", {Step::drop()}, {"■ Connection failed: "}, true},
      {"not JSON", {text("hello")}, {"■ Connection failed: [json.exception.parse_error.101]"}, true},
      // Showing or copying a value this deep would overflow the network thread's stack.
      {"JSON nested 100000 deep",
       {Step::text(R"({"type":"error","message":)" + std::string(100000, '[') + std::string(100000, ']') + "}")},
       {"■ Connection failed: [json.exception.parse_error.101] parse error: nested deeper than 64 levels"}},
      {"not an object", {text("[1,2]")}, {"■ Connection failed: the relay sent a message that is not a JSON object"}},
      {"screen_info without w",
       {text(R"({"type":"screen_info","h":1})")},
       {"■ Connection failed: screen_info without w"}},
      {"screen_info without h",
       {text(R"({"type":"screen_info","w":1})")},
       {"■ Connection failed: screen_info without h"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    RelayFixture r;
    r.push(after_first(k.steps));
    Session s(r.url());
    s.net->start(first);
    // The list reload is the network thread's last act; need_key comes earlier.
    ASSERT_TRUE(
        s.until([&] { return s.posted >= k.posted && !s.statuses.empty() && s.statuses.back().starts_with("■ "); }));
    // Has to stop the test on a mismatch, since the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(s.statuses.size(), k.shown.size()) << ::testing::PrintToString(s.statuses);
    for (std::size_t i = 0; i < k.shown.size(); ++i) {
      // The prefix applies to the last status alone; those before it must match in full.
      if (k.last_is_prefix && i + 1 == k.shown.size())
        EXPECT_TRUE(s.statuses[i].starts_with(k.shown[i])) << s.statuses[i];
      else EXPECT_EQ(s.statuses[i], k.shown[i]);
    }
    // The wait above was for at least this many, so this is the check that finds a surplus
    // closure.
    EXPECT_EQ(s.posted, k.posted);
    EXPECT_FALSE(s.net->live());
    const ConnRecord c = r.wait_ended(0);
    EXPECT_EQ(c.got, std::vector<Received>{first_msg});
    // The kind of failure is read from the case's name. A case renamed without these words would
    // pass with its closing code unchecked, and a new one of this kind needs one of them.
    const bool protocol_failure = std::string(k.name).find("JSON") != std::string::npos ||
                                  std::string(k.name).find("not an object") != std::string::npos ||
                                  std::string(k.name).starts_with("screen_info");
    if (protocol_failure) {  // the client closes first, normally
      EXPECT_TRUE(c.closing_handshake);
      EXPECT_EQ(c.close_code, 1000);
    }
  }
}

TEST_F(SessionNetTest, ImageOverTheLimit) {
  // The default is 32 MiB, 32 × 1024 × 1024 bytes; the test lowers it for its own session only.
  EXPECT_EQ(SessionNet::Timing{}.max_message, 33554432u);
  SessionNet::Timing t;
  // 1.5 MiB plus one byte.
  t.max_message = 1572865;  // more than one read of the stream, and quick to send
  // The limit is inclusive: a message of exactly max_message bytes is taken, one byte more ends
  // the session. wait_for(2) holds the larger one back until the first has been acknowledged, so
  // the two outcomes cannot mix.
  relay.push(after_first({Step::binary(std::string(t.max_message, 'a')), Step::wait_for(2),
                          Step::binary(std::string(t.max_message + 1, 'b'))}));
  Session s(relay.url(), t);
  s.net->start(first);
  ASSERT_TRUE(s.until_end());
  EXPECT_EQ(s.statuses, std::vector<std::string>{
                            "■ Connection failed: The WebSocket message exceeded the locally configured limit"});
  const auto img = s.net->take_latest();
  ASSERT_TRUE(img);
  // The refused message left the image before it in place.
  EXPECT_EQ(img->size(), t.max_message);
  const ConnRecord c = relay.wait_ended(0);
  EXPECT_EQ(c.got, (std::vector<Received>{first_msg, ack}));
  // 1009 is the WebSocket code for a message too big to process.
  EXPECT_EQ(c.close_code, 1009);
}

TEST_F(SessionNetTest, UnansweredPingsFailTheConnection) {
  Script silent;
  silent.read = false;  // nothing reads, so no ping is answered
  relay.push(silent);
  SessionNet::Timing t;
  t.idle = 2s;  // a ping after 1 s of silence, failed 1 s later
  t.open = 1h;  // so that no other time-out can be the one seen
  Session s(relay.url(), t);
  // Read before start, so the time measured includes connecting; that can only lengthen it and
  // leaves the lower bound valid.
  const auto t0 = std::chrono::steady_clock::now();
  s.net->start(first);
  ASSERT_TRUE(s.until_end());
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(s.statuses, std::vector<std::string>{"■ Connection failed: The socket was closed due to a timeout"});
  // Slightly under the 2 s of idle, to leave room for timer granularity. A failure well before
  // that would mean the ping had not been given its time to be answered.
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, t.idle + scaled(2s));
}

TEST_F(SessionNetTest, PingsAreAnsweredByALiveRelay) {
  relay.push(after_first({}));  // silent, but it reads and so answers every ping
  SessionNet::Timing t;
  t.idle = scaled(2s);  // a ping after half of it in silence, to be answered within the other half
  Session s(relay.url(), t);
  s.net->start(first);
  // A connection that counted no answer would fail after its first ping.
  relay.wait_until(0, [](const ConnRecord& c) { return c.pings >= 3; });
  // One poll is enough: a failure during the three pings would have left its status in the queue.
  s.poll();
  // The message after << is evaluated only when the check fails, so front() is not reached on an
  // empty list.
  EXPECT_TRUE(s.statuses.empty()) << s.statuses.front();
  s.net->close_connection();
  ASSERT_TRUE(s.until_end());
  EXPECT_EQ(s.statuses, std::vector<std::string>{"■ Disconnected."});
}

TEST_F(SessionNetTest, InputIsSentOnlyWhileLive) {
  // hold stops the script until release(0), which fixes the order: the second early key goes out
  // after waiting and before session_start. wait_for(3) then stands for the first message, the
  // mouse and the scroll.
  relay.push(after_first({Step::text(R"({"type":"waiting"})"), Step::hold(), Step::text(R"({"type":"session_start"})"),
                          Step::wait_for(3), Step::close()}));
  Session s(relay.url());
  const json early = {{"type", "key"}, {"key", "a"}};
  // Input outside the live phase is dropped, not queued for later: none of the three early keys
  // appears in the relay's record.
  s.net->send(early);  // before the thread even starts
  s.net->start(first);
  ASSERT_TRUE(s.until_status("Waiting for the customer to click Allow…"));
  s.net->send(early);
  relay.release(0);
  ASSERT_TRUE(s.until_status("Connected — click the screen to send keystrokes."));
  s.net->send(json::parse(R"({"type": "mouse", "x": 0.5, "y": 1.0, "button": "left", "down": true, "name": "é"})"));
  s.net->send(json::parse(R"({"type": "scroll", "x": 0.125, "y": 0.0, "dy": -1})"));
  ASSERT_TRUE(s.until_end());
  s.net->send(early);  // after the end
  const ConnRecord c = relay.wait_ended(0);
  EXPECT_EQ(c.got,
            (std::vector<Received>{
                first_msg,
                {false, R"({"type": "mouse", "x": 0.5, "y": 1.0, "button": "left", "down": true, "name": "\u00e9"})"},
                {false, R"({"type": "scroll", "x": 0.125, "y": 0.0, "dy": -1})"}}));
}

TEST_F(SessionNetTest, ServersThatAreNotTrustedAreRefusedWithTheReason) {
  using Cert = RelayFixture::Cert;
  // Each kind of server comes with the reason expected after "Connection failed: ". The wording is
  // OpenSSL's, so another release of that library may call for new texts.
  const std::pair<Cert, std::string> cases[] = {
      {Cert::untrusted, "certificate verify failed: unable to get local issuer certificate"},
      {Cert::expired, "certificate verify failed: certificate has expired"},
      {Cert::other_host, "certificate verify failed: hostname mismatch"},
      {Cert::tls10_only, "tlsv1 alert protocol version (SSL routines)"},
  };
  for (const auto& [cert, error] : cases) {
    SCOPED_TRACE(error);
    RelayFixture r(cert);
    r.push(after_first({Step::close(1000)}));
    Session s(r.url());
    s.net->start(first);
    ASSERT_TRUE(s.until_end());
    EXPECT_EQ(s.statuses, std::vector<std::string>{"■ Connection failed: " + error});
    // A connection that never opened still posts the list reload.
    EXPECT_EQ(s.posted, 1);
    // The refusal comes during the TLS handshake, before the WebSocket one, so the first message
    // with its token is not sent.
    EXPECT_FALSE(r.wait_ended(0).opened);
  }
}

TEST_F(SessionNetTest, AgainstPythonWebsockets) {
  // The same exchange with an independent WebSocket implementation, so that a mistake shared by
  // the client and the C++ relay would still show.
  PyRelay peer("session");
  Session s(peer.url());
  s.net->start(first);
  ASSERT_TRUE(s.until_end());
  EXPECT_EQ(s.statuses,
            (std::vector<std::string>{
                "Waiting for the customer to click Allow…", "Connected — click the screen to send keystrokes.",
                "Connected — remote screen 1920×1080. Click the screen to type.", "■ Disconnected."}));
  EXPECT_EQ(s.net->take_latest(), std::optional<std::string>("\xff\xd8second"));
  const auto records = peer.finish();
  ASSERT_EQ(records.size(), 1u);
  // dump() turns first_text into a JSON string literal, escaping its quotes and backslashes, so
  // parsing the whole gives the exact text back. The two acknowledgements belong to the two images
  // sent.
  EXPECT_EQ(records[0]["got"], json::parse("[[false, " + json(first_text).dump() +
                                           R"(], [false, "{\"type\":\"ack\"}"], [false, "{\"type\":\"ack\"}"]])"));
  EXPECT_EQ(records[0]["close_code"], 1000);
}
