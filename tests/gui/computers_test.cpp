/*
 * Drives the technician console through its real Tk widgets: the computers list, the ten-digit
 * code field, the owner's YubiKey dialog and the wrapping of long status lines. Each test builds
 * an app with make, passes in a reply or works a widget, then reads back the tree, the status
 * text, the recorded message boxes or the open dialogs. Passing kOwnerToken to make gives an owner
 * console, and there set_yk_required and set_grant decide whether an action runs at once or asks
 * for the key. Steps within a test share that one app, so their order matters. Layout and focus
 * settle in the event loop and are waited for with pump_until.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>

#include "tests/support/console_test.h"
#include "tests/support/test_time.h"

namespace {
using vyn::json;
using vyn::TechApp;
using vyn::testing::pump_until;
using vyn::testing::TempDir;
using vyn::tk::Obj;
namespace w = vyn::w;

using vyn::testing::kOwnerToken;

// Adds a reader for the computers tree to ConsoleTest, which supplies make, app, clock, boxes,
// answer, get and dialogs.
class Console : public vyn::testing::ConsoleTest {
 protected:
  // Reads the list back from the widget itself, so the tests check what is displayed. Each row is
  // the item's id, its text and then its column values, as in "c3", "Office", "Online", "", "now".
  std::vector<std::vector<std::string>> rows() {
    std::vector<std::vector<std::string>> out;
    auto& tk = app->tk();
    // The empty string names the tree's root, so this yields the top-level items in display order.
    // Splitting with elements keeps a name containing spaces or an unmatched brace as one value.
    for (auto& id : tk({w::tree, "children", ""}).elements(tk)) {
      std::vector<std::string> r{id.str(), tk({w::tree, "item", id, "-text"}).str()};
      for (auto& v : tk({w::tree, "item", id, "-values"}).elements(tk)) r.push_back(v.str());
      out.push_back(r);
    }
    return out;
  }
};

// The rows mix the field forms a reply may hold: a numeric cid, a null, empty or absent user, and
// a last_seen that is a time, zero, null or absent.
TEST_F(Console, FillShowsRowsInOrder) {
  auto& a = make();
  a.computers().fill(json::parse(R"({"type": "computers", "computers": [
    {"cid": "a1", "name": "Reception", "busy": true, "online": false, "last_seen": 1772701620, "user": "ann"},
    {"cid": 7, "name": "Lab [exit] $x {", "busy": true, "online": true, "user": null},
    {"cid": "c3", "name": "Office", "busy": false, "online": true, "user": ""},
    {"cid": "d4", "name": "Old", "busy": false, "online": false, "last_seen": 0},
    {"cid": "e5", "name": "Never", "busy": false, "online": false, "last_seen": null, "user": "bo"},
    {"cid": "f6", "name": "Busy never", "busy": true, "online": false, "last_seen": null}
  ]})"));
  using R = std::vector<std::string>;
  // Busy wins over offline, so a1 is "In session" although online is false. The last column is
  // "now" for an online computer, "never" when last_seen is 0, null or absent, and otherwise the
  // time: 1772701620 is 09:07 UTC on 5 March 2026. The name with brackets, a dollar sign and a
  // brace must come through without Tcl substituting or splitting it.
  EXPECT_EQ(rows(),
            (std::vector<R>{R{"a1", "Reception", "In session", "ann", "2026-03-05 09:07"},
                            R{"7", "Lab [exit] $x {", "In session", "", "now"}, R{"c3", "Office", "Online", "", "now"},
                            R{"d4", "Old", "Offline", "", "never"}, R{"e5", "Never", "Offline", "bo", "never"},
                            R{"f6", "Busy never", "In session", "", "never"}}));
  EXPECT_EQ(a.computers().comp_status().get(), "");
  EXPECT_EQ(a.computers().dep_var().get(), "\u2014");

  // A leftover status makes the next check meaningful: an empty list is a valid reply, so it must
  // clear both the old rows and this text.
  a.computers().comp_status().set("Loading\u2026");
  a.computers().fill(json::parse(R"({"type": "computers", "computers": []})"));
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(a.computers().comp_status().get(), "");
}

// The cases run in order on one app, because the last two rely on the text left by the second.
// Groups are cut at fixed positions, four characters each: "ABCDEF" gives "ABCD", "EF" and an
// empty third group, hence the trailing hyphen in "ABCD-EF-".
TEST_F(Console, DeploymentCodeFromTheListIsGroupedByPosition) {
  auto& a = make();
  struct Case {
    const char* reply_extra;
    const char* shown;
  };
  const Case cases[] = {
      {R"(, "deploy_code": "ABCDEFGHJKLM")", "ABCD-EFGH-JKLM"},
      {R"(, "deploy_code": "ABCDEF")", "ABCD-EF-"},
      {"", "ABCD-EF-"},                        // absent: the field keeps its text
      {R"(, "deploy_code": "")", "ABCD-EF-"},  // empty: the same
  };
  for (const auto& c : cases) {
    a.computers().fill(json::parse(std::string(R"({"type": "computers", "computers": [])") + c.reply_extra + "}"));
    EXPECT_EQ(a.computers().dep_var().get(), c.shown) << c.reply_extra;
  }
}

// An error reply or one of an unknown type changes the status line but leaves the rows already
// shown. need_yubikey has its own text and ignores the reply's message; other errors show their
// message, or "Error" when there is none.
TEST_F(Console, RefusedListsKeepTheTree) {
  auto& a = make(kOwnerToken);
  a.computers().fill(
      json::parse(R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false, "online": true}]})"));
  // The grant and its label are filled in first so that the checks after the loop can see
  // need_yubikey clear them.
  a.owner().set_grant("g", clock + 600);
  a.yk_var().set("YubiKey \u2713 until 10:00");
  struct Case {
    const char* reply;
    const char* status;
  };
  const Case cases[] = {
      {R"({"type": "error", "code": "need_yubikey", "message": "m"})",
       "YubiKey is now required - click Refresh and touch your key."},
      {R"({"type": "error", "message": "Not allowed."})", "Not allowed."},
      {R"({"type": "error", "code": "other"})", "Error"},
      {R"({"type": "nope"})", "Error"},
  };
  for (const auto& c : cases) {
    a.computers().fill(json::parse(c.reply));
    EXPECT_EQ(a.computers().comp_status().get(), c.status) << c.reply;
    EXPECT_EQ(rows().size(), 1u);
  }
  // need_yubikey dropped the grant and requires the key from now on.
  EXPECT_TRUE(a.owner().state().yk_required());
  EXPECT_EQ(a.owner().state().grant(), "");
  EXPECT_EQ(a.owner().state().grant_exp(), 0.0);
  EXPECT_EQ(a.yk_var().get(), "");
}

// Rows are added as they are read, so a bad entry leaves the good ones before it: with A valid and
// B lacking a name, one row stays. The "yesterday" case follows one that left a row and still ends
// with none, which shows that the old rows go before the new list is read. last_seen is checked
// for a busy computer too, as the -1e300 case shows.
TEST_F(Console, UnreadableListsSayWhy) {
  auto& a = make();
  struct Case {
    const char* reply;
    size_t rows_left;
    const char* status;
  };
  const Case cases[] = {
      {R"([1, 2])", 0, "Could not read the computers list: the reply is not a JSON object."},
      {R"({"type": "computers"})", 0, "Could not read the computers list: the reply has no \"computers\""},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false, "online": true},
                                               {"cid": "", "name": "B", "busy": false, "online": true}]})",
       1, "Could not read the computers list: a computer has an empty \"cid\""},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false, "online": true},
                                               {"cid": "b", "busy": false, "online": true}]})",
       1, "Could not read the computers list: a computer has no \"name\""},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false, "online": false,
                                                "last_seen": "yesterday"}]})",
       0, "Could not read the computers list: \"last_seen\" of A is not a number"},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false, "online": true},
                                               {"cid": "b", "name": "B", "busy": false, "online": false,
                                                "last_seen": 1e300}]})",
       1, "Could not read the computers list: \"last_seen\" of B is out of range"},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": true, "online": false,
                                                "last_seen": -1e300}]})",
       0, "Could not read the computers list: \"last_seen\" of A is out of range"},
      {R"({"type": "computers", "computers": [{"cid": "a", "name": "A", "busy": false, "online": true},
                                               {"cid": "a", "name": "B", "busy": false, "online": true}]})",
       1, "Could not read the computers list: the computer \"a\" is listed twice"},
  };
  for (const auto& c : cases) {
    // A fill that reported nothing would leave this text in place and fail the comparison below.
    a.computers().comp_status().set("Loading\u2026");
    a.computers().fill(json::parse(c.reply));
    EXPECT_EQ(a.computers().comp_status().get(), c.status) << c.reply;
    EXPECT_EQ(rows().size(), c.rows_left) << c.reply;
  }
}

TEST_F(Console, SelectionConnectAndCopy) {
  auto& a = make();
  EXPECT_EQ(a.computers().selected(), std::make_pair(std::optional<std::string>(), std::optional<std::string>()));
  a.computers().connect_sel();
  EXPECT_EQ(a.computers().comp_status().get(), "Pick a computer first.");
  // Emptied so that the check after remove_sel counts only boxes opened by that call.
  boxes.clear();
  a.computers().remove_sel();  // nothing selected: no question, nothing sent
  EXPECT_TRUE(boxes.empty());

  a.computers().fill(json::parse(
      R"({"type": "computers", "computers": [{"cid": "x9", "name": "Front desk", "busy": false, "online": true}]})"));
  a.tk()({w::tree, "selection", "set", "x9"});
  EXPECT_EQ(a.computers().selected(),
            std::make_pair(std::optional<std::string>("x9"), std::optional<std::string>("Front desk")));
  // Declining stops remove_sel after its question. The answer is left at "no" for the deploy_code
  // question further down.
  answer = "no";
  a.computers().remove_sel();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0],
            "Remove Front desk from unattended access?\nIt will need the deployment code again to come back.");

  a.computers().deploy_code(true);
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(
      boxes[1],
      "Make a new deployment code? The old one stops working for new installs (PCs already set up keep working).");

  // The list filled above carried no deploy_code, so the field still holds its dash, and copy_code
  // copies the field's text as it stands.
  a.computers().copy_code();
  EXPECT_EQ(get({"clipboard", "get"}), "\u2014");
  // Tk's clipboard command takes options that start with a hyphen, so text beginning with one must
  // be passed as data and arrive whole.
  a.computers().dep_var().set("-ABCD-EF-");
  a.computers().copy_code();
  EXPECT_EQ(get({"clipboard", "get"}), "-ABCD-EF-");
}

// The first loop holds refused input: nine digits, eleven digits, ten letters and nothing. The
// second holds accepted input: hyphens and spaces are not counted, and Arabic-Indic and
// superscript digits count as digits, so three superscripts and "456 7890" make ten.
TEST_F(Console, CodeMustBeTenDigits) {
  auto& a = make();
  for (const char* typed : {"123456789", "12345678901", "abcdefghij", ""}) {
    a.tk()({w::code_e, "delete", 0, "end"});
    a.tk()({w::code_e, "insert", 0, typed});
    a.vyn_status().set("");
    a.join_code();
    EXPECT_EQ(a.vyn_status().get(), "The code must be 10 digits.") << typed;
  }
  for (const char* typed : {"123-456 789 0", "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669\u0660",
                            "\u00b9\u00b2\u00b3 456 7890"}) {
    a.tk()({w::code_e, "delete", 0, "end"});
    a.tk()({w::code_e, "insert", 0, typed});
    // Starting from the refusal text means that an accepted code has to clear it, which an
    // untouched status line would not show.
    a.vyn_status().set("The code must be 10 digits.");
    a.join_code();
    EXPECT_EQ(a.vyn_status().get(), "") << typed;
  }
}

// owner_ok either runs the step at once or opens the key dialog instead; ran counts the steps that
// were run.
TEST_F(Console, OwnerCheckAndItsThirtySecondMargin) {
  int ran = 0;
  auto step = [&] { ++ran; };
  {
    auto& a = make();  // no token: never the owner
    a.owner().set_yk_required(true);
    a.owner().owner_ok(step);
    EXPECT_EQ(ran, 1);
    // The first app is destroyed before make builds the owner's one, and the block keeps its
    // reference from being used afterwards.
    app.reset();
  }
  auto& a = make(kOwnerToken);
  EXPECT_TRUE(a.owner().state().is_owner());
  a.owner().owner_ok(step);  // the relay has not asked for the key
  EXPECT_EQ(ran, 2);
  a.owner().set_yk_required(true);
  // More than 30 seconds must remain on the grant: with 31 left the step runs, with exactly 30 the
  // dialog opens and ran stays at 3.
  a.owner().set_grant("g", clock + 31);
  a.owner().owner_ok(step);
  EXPECT_EQ(ran, 3);
  a.owner().set_grant("g", clock + 30);
  a.owner().owner_ok(step);
  EXPECT_EQ(ran, 3);
  auto open = dialogs();
  ASSERT_EQ(open.size(), 1u);
  const std::string d = open[0];
  EXPECT_EQ(get({"wm", "title", d}), "YubiKey");
  EXPECT_EQ(get({"wm", "transient", d}), ".");
  EXPECT_EQ(get({"wm", "resizable", d}), "0 0");
  EXPECT_EQ(get({"grab", "current"}), d);
  EXPECT_EQ(get({d + ".otp", "cget", "-show"}), "\u2022");
  EXPECT_EQ(get({d + ".head", "cget", "-text"}), "Owner login");
  EXPECT_EQ(get({d + ".hint", "cget", "-text"}), "Insert your YubiKey and touch it.");
  EXPECT_EQ(get({d + ".cancel", "cget", "-text"}), "Cancel");

  // Too short after removing white space: refused, not sent, entry emptied.
  a.tk().update();
  // Tk delivers generated key events to the widget that has the focus, so the entry must hold it
  // before Return is sent.
  a.tk()({"focus", "-force", d + ".otp"});
  a.tk()({d + ".otp", "insert", 0, "ccccccccccccccc ccccccccccccccc c"});  // 31 without the spaces
  a.tk()({"event", "generate", d + ".otp", "<Return>"});
  EXPECT_EQ(get({d + ".otp", "get"}), "");
  EXPECT_EQ(get({d + ".msg", "cget", "-text"}), "Click in the box, then touch the key.");

  // Cancelling closes the dialog and drops the waiting step, so ran does not change.
  a.tk()({d + ".cancel", "invoke"});
  EXPECT_EQ(get({"winfo", "exists", d}), "0");
  EXPECT_EQ(ran, 3);
}

TEST_F(Console, LongStatusTextsWrapToTheWidthOfTheirLine) {
  auto& a = make(kOwnerToken);
  a.owner().set_yk_required(true);  // the tab's reload stops at its guard: nothing else writes the line
  auto& tk = a.tk();
  std::string text;
  for (int i = 0; i < 6; ++i) text += "Cannot reach the VYN server: certificate verify failed (unable to get issuer) ";
  // Shown whole: the label has all the room its wrapped text asks for.
  auto whole = [&](const std::string& label) {
    auto n = [&](const char* what) { return tk({"winfo", what, label}).as_int(tk); };
    // A label that is not on screen cannot pass, whatever its sizes. An unwrapped text would ask
    // for more width than the label has, and a wrapped one without enough room for more height.
    return n("viewable") == 1 && n("reqwidth") <= n("width") && n("reqheight") <= n("height");
  };
  const int deadline = 3000 * vyn::testing::kSlowdown;

  a.vyn_status().set(text);
  EXPECT_TRUE(pump_until(
      tk, [&] { return whole(w::vyn_status); }, deadline));

  tk({w::nb, "select", w::t2});
  // Selecting the tab makes its reload write the login hint. Waiting for that hint first keeps it
  // from overwriting the long text set next.
  ASSERT_TRUE(pump_until(
      tk, [&] { return a.computers().comp_status().get().starts_with("Owner login"); }, deadline));
  a.computers().comp_status().set(text);
  EXPECT_TRUE(pump_until(
      tk, [&] { return whole(w::comp_status); }, deadline));
  tk({"wm", "geometry", ".", "520x520"});  // the technician narrows the window
  EXPECT_TRUE(pump_until(
      tk,
      [&] {
        // The width test proves that the resize has reached the label; without it the old, wider
        // layout could satisfy whole at once.
        return tk({"winfo", "width", w::comp_status}).as_int(tk) < 500 && whole(w::comp_status);
      },
      deadline));

  tk({w::refresh, "invoke"});
  ASSERT_EQ(dialogs().size(), 1u);
  const std::string msg = dialogs()[0] + ".msg";
  // The label takes its text from a variable, so the text is set through the variable whose name
  // cget returns.
  tk({"set", tk({msg, "cget", "-textvariable"}), text});
  EXPECT_TRUE(pump_until(
      tk, [&] { return whole(msg); }, deadline));
}

// A double-click whose second press is still held when the dialog opens, by real X input: while a button
// is down the toolkit makes the grab global, which the X server refuses for a window not yet viewable.
TEST_F(Console, ADialogOpenedByAHeldDoubleClickTakesTheGrabAndTheFocus) {
  auto& a = make(kOwnerToken);
  // With the key required and no grant held, the double-click's connect has to open the key
  // dialog.
  a.owner().set_yk_required(true);
  auto& tk = a.tk();
  auto n = [&](std::initializer_list<Obj> words) { return tk(words).as_int(tk); };
  const int deadline = 5000 * vyn::testing::kSlowdown;
  tk({w::nb, "select", w::t2});
  a.computers().fill(
      json::parse(R"({"type": "computers", "computers": [{"cid": "c7", "name": "Front desk", "busy": false,
                                                               "online": true}]})"));
  ASSERT_TRUE(pump_until(
      tk,
      [&] {
        // bbox is empty until the row is laid out and visible, and the click position is worked
        // out from it.
        return n({"winfo", "viewable", w::tree}) && !get({w::tree, "bbox", "c7"}).empty();
      },
      deadline));
  auto box = tk({w::tree, "bbox", "c7"}).elements(tk);
  // bbox gives x, y, width and height relative to the tree, so the tree's screen position is
  // added. The point is 40 pixels into the cell and halfway down the row: a row at y 20 with
  // height 20 is pressed 30 pixels below the tree's top.
  const int x = n({"winfo", "rootx", w::tree}) + box[0].as_int(tk) + 40;
  const int y = n({"winfo", "rooty", w::tree}) + box[1].as_int(tk) + box[3].as_int(tk) / 2;
  auto xdotool = [](const std::string& args) { return std::system(("xdotool " + args).c_str()); };
  // Lets go of the button on every way out of the test, including a failed ASSERT that returns
  // early; otherwise it would stay down on the display for later tests. A second mouseup after the
  // normal one does no harm.
  struct Release {
    std::function<int(const std::string&)> xdotool;
    ~Release() { xdotool("mouseup 1"); }
  } release{xdotool};

  // One full click and then a press without release: the double-click fires on that second press,
  // so the dialog opens while the button is down.
  ASSERT_EQ(xdotool("mousemove --sync " + std::to_string(x) + " " + std::to_string(y) + " click 1 mousedown 1"), 0);
  ASSERT_TRUE(pump_until(
      tk,
      [&] {
        return !dialogs().empty() && n({"winfo", "viewable", dialogs()[0]});
      },
      deadline));
  const std::string d = dialogs()[0];
  // Released only once the dialog is viewable, so that the opening itself took place with the
  // button held.
  ASSERT_EQ(xdotool("mouseup 1"), 0);
  EXPECT_TRUE(pump_until(
      tk,
      [&] {
        return get({"grab", "current"}) == d && get({"focus"}) == d + ".otp";
      },
      deadline))
      << "grab " << get({"grab", "current"}) << ", focus " << get({"focus"});

  // The key's touch, wherever the pointer is, types into the entry.
  ASSERT_EQ(xdotool("type --delay 5 " + std::string(44, 'c')), 0);
  ASSERT_EQ(xdotool("key Return"), 0);
  // 44 characters pass the length check that refused 31 in the owner test, so Return moves the
  // message on to "Checking…".
  EXPECT_TRUE(pump_until(
      tk,
      [&] {
        return get({d + ".msg", "cget", "-text"}) == "Checking\u2026";
      },
      deadline))
      << get({d + ".msg", "cget", "-text"});
}

// refresh, used when switching to the tab, sets a hint and opens no dialog when no grant is held,
// while the Refresh button goes through the owner check with its margin.
TEST_F(Console, ReloadGuardAcceptsAnyUnexpiredGrantButRefreshWantsThirtySeconds) {
  auto& a = make(kOwnerToken);
  a.owner().set_yk_required(true);
  a.computers().refresh();
  EXPECT_EQ(a.computers().comp_status().get(), "Owner login: click Refresh and touch your YubiKey.");
  EXPECT_TRUE(dialogs().empty());

  // 20 seconds lies between the two rules: the grant is unexpired, so refresh loads, but it is
  // within the 30-second margin, so the button opens the dialog.
  a.owner().set_grant("g", clock + 20);
  a.computers().refresh();  // switching to the tab: reloads at once
  EXPECT_EQ(a.computers().comp_status().get(), "Loading\u2026");
  a.tk()({w::refresh, "invoke"});  // the button asks for the key first
  EXPECT_EQ(dialogs().size(), 1u);

  a.owner().need_key();  // while a grant is held
  EXPECT_EQ(a.owner().state().grant(), "");
  EXPECT_EQ(a.yk_var().get(), "");
}

}  // namespace
