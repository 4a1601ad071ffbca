// The computers list as read from the relay's reply, without a display.
#include "vyn_tech/computers_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {
using vyn::ComputerRow;
using vyn::ComputersList;
using vyn::json;
using vyn::parse_computers;
using Rows = std::vector<ComputerRow>;

// Pins the time zone for every test in the fixture, because offline rows show last_seen as a date
// and a minute in local time. A test passes reply text through parse and checks which optional
// fields of the result are set. Rows, unreadable, refusal and deploy_code are each absent or
// present on their own, so an absent field and an empty one mean different things.
class ComputersListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With UTC in force, 1772701620 is 2026-03-05 09:07 wherever the tests run. tzset makes the C
    // library take up the new TZ at once, since not every local-time function is bound to look at
    // it again.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The text must be well-formed JSON: parse_computers gets the parsed value, so broken text would
  // fail before reaching it.
  static ComputersList parse(const char* reply) { return parse_computers(json::parse(reply)); }
};

// Busy outranks online: a1 is offline yet "In session", and still shows its last_seen time. Values
// are taken loosely: numbers become text (cid 7, name 12, user 5), 1 and "yes" count as true, 0
// and "" as false, and the .9 of a timestamp is dropped. A last_seen of 0 or null reads "never".
// Online rows show "now" and may lack last_seen or hold text there. The Tcl special characters in
// the second name must come through unchanged.
TEST_F(ComputersListTest, RowsInOrderAsShown) {
  auto l = parse(R"({"type": "computers", "computers": [
    {"cid": "a1", "name": "Reception", "busy": true, "online": false, "last_seen": 1772701620, "user": "ann"},
    {"cid": 7, "name": "Lab [exit] $x {", "busy": true, "online": true, "user": null},
    {"cid": "c3", "name": "Office", "busy": false, "online": true, "user": ""},
    {"cid": "d4", "name": "Old", "busy": false, "online": false, "last_seen": 0},
    {"cid": "e5", "name": "Never", "busy": false, "online": false, "last_seen": null, "user": "bo"},
    {"cid": "f6", "name": 12, "busy": 1, "online": "", "last_seen": 1772701620.9, "user": 5},
    {"cid": "g7", "name": "Online", "busy": 0, "online": "yes", "last_seen": "not read when online"},
    {"cid": "h8", "name": "No time", "busy": false, "online": true}
  ]})");
  // Has to be an ASSERT, as the next line dereferences the optional.
  ASSERT_TRUE(l.rows);
  EXPECT_EQ(*l.rows, (Rows{{"a1", "Reception", "In session", "ann", "2026-03-05 09:07"},
                           {"7", "Lab [exit] $x {", "In session", "", "now"},
                           {"c3", "Office", "Online", "", "now"},
                           {"d4", "Old", "Offline", "", "never"},
                           {"e5", "Never", "Offline", "bo", "never"},
                           {"f6", "12", "In session", "5", "2026-03-05 09:07"},
                           {"g7", "Online", "Online", "", "now"},
                           {"h8", "No time", "Online", "", "now"}}));
  EXPECT_FALSE(l.unreadable);
  EXPECT_FALSE(l.refusal);
  EXPECT_FALSE(l.need_key);
  EXPECT_FALSE(l.deploy_code);

  l = parse(R"({"type": "computers", "computers": []})");
  ASSERT_TRUE(l.rows);  // an empty list empties the tree
  EXPECT_TRUE(l.rows->empty());
  EXPECT_FALSE(l.unreadable);
}

TEST_F(ComputersListTest, DeploymentCodeGroupedByPositionOnlyFromAWholeList) {
  // The code is cut into three groups of four characters, always joined by two dashes, so a short
  // code keeps the dashes of its missing characters: "ABCDEF" gives "ABCD", "EF" and an empty
  // group, hence "ABCD-EF-". A number is turned into text first. An empty, null or missing code
  // gives no value at all rather than bare dashes.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("deploy_code": "ABCDEFGHJKLM")", "ABCD-EFGH-JKLM"},
      {R"("deploy_code": "ABCDEF")", "ABCD-EF-"},
      {R"("deploy_code": "ÄBÇDÉFGH")", "ÄBÇD-ÉFGH-"},  // characters, not bytes
      {R"("deploy_code": 123456789)", "1234-5678-9"},
      {R"("deploy_code": "")", std::nullopt},
      {R"("deploy_code": null)", std::nullopt},
      {R"("other": 1)", std::nullopt},
  };
  for (const auto& [member, shown] : cases) {
    // The member is spliced in after an empty but readable list, so that only the code decides the
    // result.
    auto l = parse_computers(json::parse(std::string(R"({"type": "computers", "computers": [], )") + member + "}"));
    EXPECT_EQ(l.deploy_code, shown) << member;
  }
  // A list that cannot be read whole leaves the field as it is.
  auto l = parse(R"({"type": "computers", "deploy_code": "ABCDEFGHJKLM",
                     "computers": [{"cid": "a", "name": "A", "busy": false, "online": true}, {"cid": "b"}]})");
  // The second computer has nothing but a cid, which makes the list unreadable, and the
  // well-formed code in the same reply is then withheld.
  EXPECT_TRUE(l.unreadable);
  EXPECT_FALSE(l.deploy_code);
}

// Any object whose type is not exactly "computers" is a refusal, even without a type or with a
// list inside. Its message is shown as text, so 42 becomes "42", and a missing or null message
// falls back to "Error". The code need_yubikey is the exception: it replaces the message with a
// fixed instruction and sets need_key.
TEST_F(ComputersListTest, RefusalsKeepTheRowsAndSayWhy) {
  struct Case {
    const char* reply;
    const char* refusal;
    bool need_key;
  };
  const Case cases[] = {
      {R"({"type": "error", "code": "need_yubikey", "message": "m"})",
       "YubiKey is now required - click Refresh and touch your key.", true},
      {R"({"type": "error", "message": "Not allowed."})", "Not allowed.", false},
      {R"({"type": "error", "code": "other"})", "Error", false},
      {R"({"type": "nope"})", "Error", false},
      {R"({"type": "error", "message": null})", "Error", false},
      {R"({"type": "error", "message": 42})", "42", false},
      {R"({"message": "No type."})", "No type.", false},
      {R"({"type": "computers ", "computers": []})", "Error", false},  // only the exact type is a list
  };
  for (const auto& c : cases) {
    auto l = parse(c.reply);
    // Comparing with an engaged optional checks in one step that a refusal is present and that its
    // text matches.
    EXPECT_EQ(l.refusal, std::optional<std::string>(c.refusal)) << c.reply;
    EXPECT_EQ(l.need_key, c.need_key) << c.reply;
    // Rows must be absent here, not empty, since an empty list would clear the tree.
    EXPECT_FALSE(l.rows) << c.reply;
    EXPECT_FALSE(l.unreadable) << c.reply;
    EXPECT_FALSE(l.deploy_code) << c.reply;
  }
}

// The rows before a bad one are still shown, with the reason for the rest; a reply that fails before its
// rows leaves the tree as it was.
TEST_F(ComputersListTest, UnreadableRepliesSayWhyAndKeepTheRowsBeforeTheBadOne) {
  // A good row placed ahead of a bad one, so that an expected count of 1 proves the earlier row
  // survived.
  const std::string ok_a = R"({"cid": "a", "name": "A", "busy": false, "online": true})";
  struct Case {
    std::string reply;
    std::optional<size_t> rows;  // none: the tree keeps its rows
    const char* why;
  };
  // Reading stops at the first bad row. A count of 0 means the list was reached but its first row
  // failed, which differs from no rows at all, where the reply failed earlier. last_seen is
  // required only of offline computers, and is checked even when they are busy, as the -1e300 case
  // shows. Values such as 1e300 need a range check because converting a double that does not fit
  // an integer type is undefined in C++. Faults in last_seen name the computer by its name,
  // duplicates by its cid.
  const Case cases[] = {
      {R"([1, 2])", std::nullopt, "the reply is not a JSON object."},
      {R"("computers")", std::nullopt, "the reply is not a JSON object."},
      {R"({"type": "computers"})", std::nullopt, "the reply has no \"computers\""},
      {R"({"type": "computers", "computers": {"a": 1}})", std::nullopt, "\"computers\" is not a list"},
      {R"({"type": "computers", "computers": [)" + ok_a +
           R"(, {"cid": "", "name": "B", "busy": false, "online": true}]})",
       1, "a computer has an empty \"cid\""},
      {R"({"type": "computers", "computers": [)" + ok_a + R"(, {"cid": "b", "busy": false, "online": true}]})", 1,
       "a computer has no \"name\""},
      {R"({"type": "computers", "computers": [{"name": "A", "busy": false, "online": true}]})", 0,
       "a computer has no \"cid\""},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "online": true}]})", 0,
       "a computer has no \"busy\""},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false}]})", 0,
       "a computer has no \"online\""},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false, "online": false}]})", 0,
       "a computer has no \"last_seen\""},
      {R"({"type": "computers", "computers": [)" + ok_a + R"(, "b"]})", 1, "a computer is not a JSON object"},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false, "online": false,
                                                "last_seen": "yesterday"}]})",
       0, "\"last_seen\" of A is not a number"},
      {R"({"type": "computers", "computers": [)" + ok_a + R"(, {"cid": "b", "name": "B", "busy": false,
                                                "online": false, "last_seen": 1e300}]})",
       1, "\"last_seen\" of B is out of range"},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": true, "online": false,
                                                "last_seen": -1e300}]})",
       0, "\"last_seen\" of A is out of range"},
      {R"({"type": "computers", "computers": [)" + ok_a +
           R"(, {"cid": "a", "name": "B", "busy": false, "online": true}]})",
       1, "the computer \"a\" is listed twice"},
      // A number and its text are one identifier.
      {R"({"type": "computers", "computers": [{"cid": 7, "name": "A", "busy": false, "online": true},
                                               {"cid": "7", "name": "B", "busy": false, "online": true}]})",
       1, "the computer \"7\" is listed twice"},
  };
  for (const auto& c : cases) {
    auto l = parse_computers(json::parse(c.reply));
    EXPECT_EQ(l.unreadable, std::optional<std::string>(c.why)) << c.reply;
    EXPECT_EQ(l.rows.has_value(), c.rows.has_value()) << c.reply;
    // A failed EXPECT does not end the test, so both optionals are checked again before they are
    // dereferenced.
    if (l.rows && c.rows) {
      EXPECT_EQ(l.rows->size(), *c.rows) << c.reply;
    }
    // An unreadable reply and a refusal exclude each other: even a reply that is no object at all
    // is reported as unreadable.
    EXPECT_FALSE(l.refusal) << c.reply;
  }
}

}  // namespace
