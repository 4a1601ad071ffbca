// The main window's relay requests against the relay fixture: the envelope on
// the wire, the owner's second factor, and the computers tab's requests.
#include <gtest/gtest.h>

#include <ctime>

#include "base/platform.h"
#include "tests/fixtures/relay_fixture.h"
#include "tests/support/console_test.h"

namespace {
using vyn::json;
using vyn::TechApp;
using vyn::test::RelayFixture;
using vyn::test::Step;
using vyn::testing::pump_for;
using vyn::testing::pump_until;
using vyn::testing::TempDir;
namespace w = vyn::w;

using vyn::testing::kOwnerToken;

// Scripts the relay's answers, drives the console through Tk widgets and direct calls, then checks
// both what went out and what the window shows. A script is pushed before the action that
// connects, one per connection in order; set_default serves the tests that repeat one answer.
// request(i) reads what connection i received, so a test has to keep count of its connections.
// Replies take effect while the Tk loop runs, hence pump_until before the checks that depend on
// one.
class RelayActions : public vyn::testing::ConsoleTest {
 protected:
  void SetUp() override {
    vyn::test::test_certs();
    ConsoleTest::SetUp();
  }
  // With start_jobs left false no whoami goes out by itself, so connection 0 is the first request
  // the test makes. Pass true only where the startup request is what is being tested.
  TechApp& make(const std::string& token, bool start_jobs = false) {
    return ConsoleTest::make(token, relay.url(), start_jobs);
  }
  // The request of connection i, as the relay received it.
  std::string request(size_t i) {
    // The UI thread keeps running meanwhile: a request may be started from the UI queue.
    pump_until(
        app->tk(), [&] { return relay.connections() > i && !relay.snapshot(i).got.empty(); }, 10000);
    // The wait's result is not checked: if nothing arrived in time this gives an empty string, and
    // the caller's comparison reports it. The connection count is tested first in the wait so that
    // snapshot(i) is not asked for a connection that does not exist yet.
    auto c = relay.snapshot(i);
    return c.got.empty() ? std::string() : c.got[0].data;
  }
  // Empty when no dialog is open, which callers can assert on; with several open, the first one
  // counts.
  std::string open_dialog() {
    auto d = dialogs();
    return d.empty() ? "" : d[0];
  }
  // Goes through the real entry and its Return binding. Tk delivers generated key events to the
  // focus window, so focus is forced first. The text is inserted at position 0 without clearing,
  // which relies on the previous submit having emptied the entry.
  void type_otp(const std::string& d, const std::string& otp) {
    auto& tk = app->tk();
    tk.update();
    tk({"focus", "-force", d + ".otp"});
    tk({d + ".otp", "insert", 0, otp});
    tk({"event", "generate", d + ".otp", "<Return>"});
  }
  // The owner's window with the key required, and the dialog of a step that counts its runs in ran.
  std::string owner_login(int& ran) {
    auto& a = make(kOwnerToken);
    a.owner().set_yk_required(true);
    // The counter is held by reference and may be raised long after this returns, so it must be a
    // local of the test and not of a helper.
    a.owner().owner_ok([&ran] { ++ran; });
    return open_dialog();
  }
  std::string dialog_msg(const std::string& d) { return app->tk()({d + ".msg", "cget", "-text"}).str(); }

  // A new fixture object is built for each test, so connection numbers start at 0 every time.
  RelayFixture relay;
};

TEST_F(RelayActions, WhoamiEnvelopeAndWhetherTheKeyIsRequired) {
  // The sleep keeps the reply back until the test has set the flag to true. If the reply were
  // applied first, the flag would end up true and the wait below would time out.
  relay.push({Step::wait_for(1), Step::sleep(300), Step::text(R"({"type": "ok"})")});
  auto& a = make("t.e30.s", true);
  a.owner().set_yk_required(true);  // the reply without "yubikey" must make it false
  std::string user = vyn::platform::user_name().value_or("");
  // Compared as raw text, so field order, spacing and the empty grant are all part of what is
  // checked.
  EXPECT_EQ(request(0),
            R"({"type": "tech", "token": "t.e30.s", "name": ")" + user + R"(", "action": "whoami", "grant": ""})");
  ASSERT_TRUE(pump_until(a.tk(), [&] { return !a.owner().state().yk_required(); }));

  relay.push({Step::wait_for(1), Step::text(R"({"type": "ok", "yubikey": true})")});
  vyn::bg([link = a.link(), gate = &a.owner()] { vyn::OwnerGate::_whoami(link, gate); });
  ASSERT_TRUE(pump_until(a.tk(), [&] { return a.owner().state().yk_required(); }));
}

TEST_F(RelayActions, NoCredentialNoWhoami) {
  // The startup jobs are on here, so it is the empty token that keeps the request from being made.
  auto& a = make("", true);
  pump_for(a.tk(), 600);
  EXPECT_EQ(relay.connections(), 0u);
}

TEST_F(RelayActions, NameFieldIsTrimmedAndWrittenAsAscii) {
  relay.set_default({{Step::wait_for(1), Step::text(R"({"type": "computers", "computers": []})")}});
  auto& a = make("t.e30.s");
  std::string user = vyn::platform::user_name().value_or("");
  struct Case {
    const char* field;
    std::string name;
  };
  // The name is compared in its escaped wire form, hence the doubled backslashes. U+1F600 lies
  // above U+FFFF and becomes a surrogate pair: 0x1F600 - 0x10000 = 0xF600, giving d83d and de00.
  // An empty or all-blank field falls back to the system user name.
  const Case cases[] = {{"  Jos\u00e9 \U0001F600 ", "Jos\\u00e9 \\ud83d\\ude00"}, {"", user}, {" \t ", user}};
  size_t n = 0;
  for (const auto& c : cases) {
    a.tk()({w::name_e, "delete", 0, "end"});
    a.tk()({w::name_e, "insert", 0, c.field});
    a.computers()._refresh();
    EXPECT_EQ(request(n++),
              R"({"type": "tech", "token": "t.e30.s", "name": ")" + c.name + R"(", "action": "list", "grant": ""})");
    ASSERT_TRUE(pump_until(a.tk(), [&] { return a.computers().comp_status().get().empty(); }));
  }
}

TEST_F(RelayActions, OwnerLoginSendsTheKeyWithoutSpacesAndStoresTheGrant) {
  int ran = 0;
  std::string d = owner_login(ran);
  auto& a = *app;
  ASSERT_FALSE(d.empty());
  relay.push({Step::wait_for(1), Step::text(R"({"type": "grant", "grant": "G-1"})")});
  std::string otp = "cccccjgjgkhc ibfgdubnrkv jlvhtdiilhbidhuluieeg";  // 44 without the spaces
  type_otp(d, otp);
  // Read before the loop is pumped again: the Return binding itself clears the entry and sets the
  // message, without waiting for the relay.
  EXPECT_EQ(a.tk()({d + ".otp", "get"}).str(), "");
  EXPECT_EQ(dialog_msg(d), "Checking\u2026");
  json sent = json::parse(request(0));
  EXPECT_EQ(sent["action"], "yubikey");
  EXPECT_EQ(sent["otp"], "cccccjgjgkhcibfgdubnrkvjlvhtdiilhbidhuluieeg");
  // The otp field follows the common envelope fields, and the grant is still empty because this
  // request is the one that obtains it.
  EXPECT_EQ(vyn::dump(sent).find(R"("grant": "", "otp": )") != std::string::npos, true);
  ASSERT_TRUE(pump_until(a.tk(), [&] { return ran == 1; }));
  EXPECT_EQ(a.owner().state().grant(), "G-1");
  // The reply names no validity, so 3600 seconds apply; with the test clock at 08:00 that gives
  // 09:00 in the label.
  EXPECT_EQ(a.owner().state().grant_exp(), clock + 3600);
  EXPECT_EQ(a.yk_var().get(), "YubiKey \u2713 until 09:00");
  EXPECT_FALSE(a.tk().exists(d));

  // The next request carries the grant.
  relay.push({Step::wait_for(1), Step::text(R"({"type": "computers", "computers": []})")});
  a.computers()._refresh();
  EXPECT_EQ(json::parse(request(1))["grant"], "G-1");
}

TEST_F(RelayActions, RefusalsAndValiditiesOfTheKeyCheck) {
  int ran = 0;
  std::string d = owner_login(ran);
  auto& a = *app;
  const std::string otp(40, 'c');
  // Three failures in a row on one dialog: a refusal with its own message, one without, which gets
  // the default text, and a connection closed without a reply.
  relay.push({Step::wait_for(1), Step::text(R"({"type": "denied", "message": "Wrong key."})")});
  type_otp(d, otp);
  ASSERT_TRUE(pump_until(a.tk(), [&] { return dialog_msg(d) == "Wrong key."; }));
  relay.push({Step::wait_for(1), Step::text(R"({"type": "denied"})")});
  type_otp(d, otp);
  ASSERT_TRUE(pump_until(a.tk(), [&] { return dialog_msg(d) == "YubiKey check failed."; }));
  relay.push({Step::wait_for(1), Step::close()});
  type_otp(d, otp);
  ASSERT_TRUE(pump_until(a.tk(), [&] { return dialog_msg(d).starts_with("Cannot reach the VYN server: "); }));
  // A failed check neither runs the waiting step nor closes the dialog, so the next attempt can
  // use the same one.
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(a.tk().exists(d));

  // The fraction is dropped: 600.9 becomes 600 seconds, ten minutes after 08:00.
  relay.push({Step::wait_for(1), Step::text(R"({"type": "grant", "grant": "G", "valid_secs": 600.9})")});
  type_otp(d, otp);
  ASSERT_TRUE(pump_until(a.tk(), [&] { return ran == 1; }));
  EXPECT_EQ(a.owner().state().grant_exp(), clock + 600);
  EXPECT_EQ(a.yk_var().get(), "YubiKey \u2713 until 08:10");
}

TEST_F(RelayActions, AGrantLastsTenYearsAtMost) {
  int ran = 0;
  std::string d = owner_login(ran);
  auto& a = *app;
  relay.push({Step::wait_for(1), Step::text(R"({"type": "grant", "grant": "G", "valid_secs": 1e30})")});
  type_otp(d, std::string(44, 'c'));
  ASSERT_TRUE(pump_until(a.tk(), [&] { return ran == 1; }));
  // 1e30 is cut to 3650 days, or 315,360,000 seconds. That is a whole number of days, so the
  // label, which shows only the time, reads 08:00 again.
  EXPECT_EQ(a.owner().state().grant_exp(), clock + 10 * 365 * 86400.0);
  EXPECT_EQ(a.yk_var().get(), "YubiKey \u2713 until 08:00");
  int again = 0;
  a.owner().owner_ok([&] { ++again; });  // the grant holds
  // Checked without pumping: while a grant is valid, owner_ok runs the step at once.
  EXPECT_EQ(again, 1);
}

TEST_F(RelayActions, CancelAfterSubmitStillTakesTheGrantAndReturnAgainDuringACheck) {
  int ran = 0;
  std::string d = owner_login(ran);
  auto& a = *app;
  // The hold step stops the answer until release(0), so the cancel is certain to come while the
  // check is still open.
  relay.push({Step::wait_for(1), Step::hold(), Step::text(R"({"type": "grant", "grant": "late"})")});
  type_otp(d, std::string(32, 'c'));
  relay.wait_received(0, 1);
  // Five characters are refused in the window itself, and the hint replaces the "Checking" text;
  // the 32 characters above were long enough to be sent.
  type_otp(d, "short");  // while the first check runs
  EXPECT_EQ(dialog_msg(d), "Click in the box, then touch the key.");
  a.tk()({d + ".cancel", "invoke"});
  EXPECT_FALSE(a.tk().exists(d));
  relay.release(0);  // the first check's answer
  ASSERT_TRUE(pump_until(a.tk(), [&] { return ran == 1; }));
  EXPECT_EQ(a.owner().state().grant(), "late");
  EXPECT_EQ(a.yk_var().get(), "YubiKey \u2713 until 09:00");
  // Extra time in which a second run of the step or a late connection would show up.
  pump_for(a.tk(), 300);
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(relay.connections(), 1u);  // the short one was never sent
}

TEST_F(RelayActions, RemoveAndDeploymentCodeRequests) {
  auto& a = make("t.e30.s");
  // Fills the list directly, without a request, so the removal is connection 0. The cid serves as
  // the tree's item id, which is how the row is selected below.
  a.computers().fill(json::parse(
      R"({"type": "computers", "computers": [{"cid": "42", "name": "Desk", "busy": false, "online": true}]})"));
  a.tk()({w::tree, "selection", "set", "42"});
  // Two scripts, because a removal makes two connections: the removal itself and then the list.
  relay.push({Step::wait_for(1), Step::text(R"({"type": "ok"})")});
  relay.push({Step::wait_for(1), Step::text(R"({"type": "computers", "computers": []})")});
  a.computers().remove_sel();
  json removal = json::parse(request(0));
  EXPECT_EQ(removal["action"], "remove");
  EXPECT_EQ(removal["cid"], "42");
  EXPECT_EQ(json::parse(request(1))["action"], "list");  // the reload that follows
  ASSERT_TRUE(pump_until(a.tk(), [&] { return a.tk()({w::tree, "children", ""}).str().empty(); }));

  relay.push({Step::wait_for(1), Step::text(R"({"type": "deploy_code", "code": "ABCDEFGHJKLM"})")});
  a.computers().deploy_code(true);
  EXPECT_NE(request(2).find(R"("new": true)"), std::string::npos);
  ASSERT_TRUE(pump_until(a.tk(), [&] { return a.computers().dep_var().get() == "ABCDEFGHJKLM"; }));

  relay.push({Step::wait_for(1), Step::text(R"({"type": "error", "code": "need_yubikey"})")});
  a.computers().deploy_code(false);
  EXPECT_NE(request(3).find(R"("new": false)"), std::string::npos);
  // The reply has no "message", so the status falls back to the plain word.
  ASSERT_TRUE(pump_until(a.tk(), [&] { return a.computers().comp_status().get() == "Error"; }));
  EXPECT_FALSE(a.owner().state().yk_required());  // only the list reply looks at "code"
  // A failed request leaves the code fetched earlier on display.
  EXPECT_EQ(a.computers().dep_var().get(), "ABCDEFGHJKLM");
}

TEST_F(RelayActions, ARefusedRemovalIsStillToldOnceTheReloadedListIsShown) {
  auto& a = make("t.e30.s");
  struct Case {
    const char* reply;
    const char* status;
  };
  const Case cases[] = {
      {R"({"type": "error", "message": "Only the owner can remove computers."})",
       "Only the owner can remove computers."},
      {R"({"type": "error"})", "Error"},
      {R"({"type": "ok"})", ""},
  };
  // The row has another cid than the seeded 42, so the test can tell the reloaded list from the
  // old one.
  const std::string reloaded = R"({"type": "computers", "computers": [{"cid": "after", "name": "Desk", "busy": false,
                                   "online": true}]})";
  // Runs on across the cases, two connections each: 0 and 1, then 2 and 3, then 4 and 5.
  size_t conn = 0;
  for (const auto& c : cases) {
    // Puts row 42 back, since the previous case ended with the reloaded row in its place.
    a.computers().fill(json::parse(R"({"type": "computers", "computers": [{"cid": "42", "name": "Desk", "busy": false,
                                                                 "online": true}]})"));
    a.tk()({w::tree, "selection", "set", "42"});
    relay.push({Step::wait_for(1), Step::text(c.reply)});
    relay.push({Step::wait_for(1), Step::text(reloaded)});
    a.computers().remove_sel();
    EXPECT_EQ(json::parse(request(conn++))["action"], "remove");
    EXPECT_EQ(json::parse(request(conn++))["action"], "list");
    // The status must be read after this wait; read sooner, it would not show whether the reload
    // wiped the refusal.
    ASSERT_TRUE(pump_until(a.tk(), [&] { return a.tk()({w::tree, "children", ""}).str() == "after"; }));
    EXPECT_EQ(a.computers().comp_status().get(), c.status) << c.reply;
  }
}

TEST_F(RelayActions, TwoReloadRequestsGiveTwoReloads) {
  relay.set_default({{Step::wait_for(1), Step::text(R"({"type": "computers", "computers": []})")}});
  auto& a = make("t.e30.s");
  auto start = std::chrono::steady_clock::now();
  a.link()->refresh_later();
  a.link()->refresh_later();
  ASSERT_TRUE(pump_until(
      a.tk(), [&] { return relay.connections() == 2; }, 6000));
  // A lower bound on the delay: the reloads may not go out at once. The steady clock keeps changes
  // of the system time out of the measurement.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
  // Shows that the count stays at two, neither merged into one nor followed by a third.
  pump_for(a.tk(), 300);
  EXPECT_EQ(relay.connections(), 2u);
}

}  // namespace
