/*
 * Runs the tray icon's logic against a fake shell, so no window or taskbar is needed. Window
 * messages go straight into TrayCore::_wndproc, which turns the shared TrayState into a tooltip or
 * a menu and passes it to the shell; the fake records those calls for the tests to compare. Two
 * flags matter most: core.added is what the tray believes, shell.holds what the shell really has.
 * The retry tests drive them apart and check that the next update, timer or TaskbarCreated message
 * brings them together again.
 */
#include "vyn_winsvc/tray_logic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>

#include "vyn_winsvc/os_error.h"

using namespace vyn_winsvc;

namespace {

const std::wstring kIdle = L"Quillmoren VYN Client - unattended access is on";

// Records what the tray asks of the shell, and holds the icon as a shell does:
// an add of an icon it holds fails as a duplicate, a modify of one it does not
// hold fails. Without a taskbar every call fails.
struct FakeShell : TrayShell {
  int file_loads = 0, stock_loads = 0;
  // With these defaults the file icon is missing and the stock one is used.
  bool file_ok = false, stock_ok = true;
  bool taskbar = true;       // false: every call fails
  bool holds = false;        // the shell has the icon
  int lost_add_replies = 0;  // so many adds go through but are reported as failed
  std::wstring shown_tip;    // the tooltip the shell shows
  enum Op { add, modify, remove_icon };
  struct Call {
    Op op;
    Icon icon;
    std::wstring tip;
  };
  std::vector<Call> calls;
  std::vector<std::vector<MenuItem>> menus;
  std::vector<unsigned> defaulted;

  // The taskbar goes away with every icon it held; or it comes back empty.
  void set_taskbar(bool up) {
    taskbar = up;
    // Cleared in both directions, as a restarted taskbar knows no icons. Tests that want a passing
    // failure set the taskbar member directly, which leaves the icon held.
    holds = false;
  }
  // Only the kinds of call, from index from onwards, so a test can note calls.size() and compare
  // just what came after.
  std::vector<Op> ops(std::size_t from = 0) const {
    std::vector<Op> out;
    for (std::size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].op);
    return out;
  }

  // The two loaders fail differently: this one returns null, the stock one throws, and the tray
  // has to cope with both.
  Icon load_file_icon() override {
    ++file_loads;
    return file_ok ? file_icon() : nullptr;
  }
  Icon load_stock_icon() override {
    ++stock_loads;
    if (!stock_ok) throw std::runtime_error("no stock icon");
    return stock_icon();
  }
  // Records the call before deciding, so failed attempts show in the log too. is_add == holds
  // covers both refusals: an add while the icon is held and a modify while it is not. An add with
  // a lost reply does take effect, icon and tooltip included, but returns false.
  bool notify(bool is_add, Icon icon, const std::wstring& tip) override {
    calls.push_back({is_add ? add : modify, icon, tip});
    if (!taskbar || is_add == holds) return false;
    holds = true;
    shown_tip = tip;
    if (!is_add || lost_add_replies == 0) return true;
    --lost_add_replies;
    return false;
  }
  bool remove() override {
    calls.push_back({remove_icon, nullptr, L""});
    // With the taskbar down the exchange is not reached, so a failed delete leaves the icon held.
    return taskbar && std::exchange(holds, false);
  }
  void show_menu(const std::vector<MenuItem>& items) override { menus.push_back(items); }
  std::intptr_t default_proc(void* hwnd, unsigned m, std::uintptr_t wp, std::intptr_t lp) override {
    defaulted.push_back(m);
    // The sum of all four arguments, so one comparison shows that each was passed on unchanged.
    return reinterpret_cast<std::intptr_t>(hwnd) + m + static_cast<std::intptr_t>(wp) + lp;
  }
  // Made-up handles, distinct and not null; they are compared and not dereferenced.
  static Icon file_icon() { return reinterpret_cast<Icon>(0x10); }
  static Icon stock_icon() { return reinterpret_cast<Icon>(0x20); }
};

// A tray core on a fake shell, with what it logs and calls back.
struct FakeTray {
  FakeShell shell;
  std::vector<std::string> commands, logs;
  // Comes after the shell and the lists because it is built on them. The callbacks capture this,
  // so a FakeTray must stay where it was constructed.
  TrayCore core{shell, [this](const std::string& c) { commands.push_back(c); },
                [this](const std::string& t) { logs.push_back(t); }};
  // Windows assigns this message its number at run time, in the range from 0xC000 up, so the core
  // keeps it in a field that has to be filled in before the message is sent.
  static constexpr unsigned kTaskbarCreated = 0xC123;
  FakeTray() { core.taskbar_created = kTaskbarCreated; }
  std::intptr_t send(unsigned m, std::uintptr_t wp = 0, std::intptr_t lp = 0) {
    return core._wndproc(nullptr, m, wp, lp);
  }
};

// Gives each test a fresh tray whose members it can name directly; tests that need one per case
// make a FakeTray themselves.
struct TrayFixture : ::testing::Test, FakeTray {};

}  // namespace

TEST(TrayTip, FollowsTechnicianAndCompany) {
  const std::wstring long_name(200, L'x');
  // An empty string counts as absent for both names. A connected technician takes the place of the
  // company, which shows only in the idle text. Long names are cut at the end of the finished
  // text, so the closing words or bracket go first.
  struct Case {
    std::optional<std::wstring> tech, company;
    std::wstring tip;
  } cases[] = {
      {std::nullopt, std::nullopt, kIdle},
      {L"", std::nullopt, kIdle},
      {std::nullopt, L"", kIdle},
      {std::nullopt, L"Acme Ltd", kIdle + L" (Acme Ltd)"},
      {L"", L"Acme Ltd", kIdle + L" (Acme Ltd)"},
      {L"Ann Smith", std::nullopt, L"Quillmoren VYN Client - Ann Smith is connected"},
      {L"Ann Smith", L"Acme Ltd", L"Quillmoren VYN Client - Ann Smith is connected"},
      {long_name, std::nullopt, (L"Quillmoren VYN Client - " + long_name).substr(0, 127)},
      {std::nullopt, long_name, (kIdle + L" (" + long_name).substr(0, 127)},
  };
  for (const auto& c : cases) {
    TrayState state;
    state.set_tech(c.tech);
    state.set_company(c.company);
    const std::wstring tip = tray_tip(state.get());
    EXPECT_EQ(tip, c.tip) << std::string(tip.begin(), tip.end());
    // The shell's tooltip field holds 128 characters with the terminator, which leaves 127.
    EXPECT_LE(tip.size(), 127u);
  }
  // A 128-character text loses exactly its last character; 127 stay whole.
  for (std::size_t len : {128u, 127u}) {
    // The fixed parts take 37 characters, 24 before the name and 13 after it. For 128 the name is
    // 91 long and the final "d" is cut; for 127 it is 90 long and everything fits.
    const std::wstring full = L"Quillmoren VYN Client - " + std::wstring(len - 37, L'y') + L" is connected";
    ASSERT_EQ(full.size(), len);
    TrayState s;
    s.set_tech(std::wstring(len - 37, L'y'));
    EXPECT_EQ(tray_tip(s.get()), full.substr(0, 127));
  }
}

TEST(TrayMenu, ItemsFollowTheState) {
  // A snapshot takes the company first and the technician second.
  TraySnapshot idle{L"Acme", std::nullopt};
  const std::vector<MenuItem> three{{MenuItem::greyed, 0, kIdle + L" (Acme)"},
                                    {MenuItem::separator, 0, L""},
                                    {MenuItem::command, ID_HELP, L"Get help now (show a code)"}};
  EXPECT_EQ(tray_menu_items(idle), three);
  // An empty technician gives the idle menu, without the disconnect item.
  EXPECT_EQ(tray_menu_items({L"Acme", L""}), three);

  const std::wstring long_tech(300, L'T');
  const auto four = tray_menu_items({L"Acme", long_tech});
  ASSERT_EQ(four.size(), 4u);
  // The greyed heading is the tooltip text, with the same cut at 127 characters.
  EXPECT_EQ(four[0], (MenuItem{MenuItem::greyed, 0, (L"Quillmoren VYN Client - " + long_tech).substr(0, 127)}));
  EXPECT_EQ(four[1].kind, MenuItem::separator);
  EXPECT_EQ(four[2], (MenuItem{MenuItem::command, ID_DISCONNECT, L"Disconnect technician"}));
  EXPECT_EQ(four[3], (MenuItem{MenuItem::command, ID_HELP, L"Get help now (show a code)"}));
}

TEST_F(TrayFixture, TrayMessageOpensMenuOnlyForClicksAndContextMenu) {
  struct Case {
    // The icon's mouse event arrives in lParam. Buttons count on release, not on press or double
    // click, so one click opens one menu.
    std::intptr_t lp;
    bool opens;
  } cases[] = {{msg::lbutton_up, true},
               {msg::rbutton_up, true},
               {123, true},
               {msg::mouse_move, false},
               {msg::lbutton_down, false},
               {msg::rbutton_down, false},
               {msg::lbutton_dblclk, false},
               {0, false}};
  for (const auto& c : cases) {
    // Menus pile up across the cases, so each case looks at the increase.
    const std::size_t before = shell.menus.size();
    EXPECT_EQ(send(WM_TRAY, 0, c.lp), 0);
    EXPECT_EQ(shell.menus.size() - before, c.opens ? 1u : 0u) << "lParam " << c.lp;
  }
  // Events that open nothing are still consumed: they return 0 and do not reach the default
  // procedure.
  EXPECT_TRUE(shell.defaulted.empty());
}

TEST_F(TrayFixture, MenuIsBuiltFromTheStateAtEachOpening) {
  send(WM_TRAY, 0, msg::rbutton_up);
  // No update message follows the change, so a menu kept from the last opening would still have
  // three items.
  core.state.set_tech(L"Bob");
  send(WM_TRAY, 0, msg::rbutton_up);
  core.state.set_tech(std::nullopt);
  send(WM_TRAY, 0, msg::lbutton_up);
  ASSERT_EQ(shell.menus.size(), 3u);
  EXPECT_EQ(shell.menus[0].size(), 3u);
  EXPECT_EQ(shell.menus[1].size(), 4u);
  EXPECT_EQ(shell.menus[1][0].text, L"Quillmoren VYN Client - Bob is connected");
  EXPECT_EQ(shell.menus[2].size(), 3u);
}

TEST_F(TrayFixture, CommandsCallOnMenuByLowWord) {
  // Only the low 16 bits name the command: 0x10000 | ID_HELP is still "help". Unknown ids return 0
  // without a callback or a log line.
  struct Case {
    std::uintptr_t wp;
    const char* cmd;
  } cases[] = {{ID_HELP, "help"},
               {ID_DISCONNECT, "disconnect"},
               {0x10000 | ID_HELP, "help"},
               {0xABCD0000u | ID_DISCONNECT, "disconnect"},
               {0, nullptr},
               {1003, nullptr}};
  for (const auto& c : cases) {
    commands.clear();
    EXPECT_EQ(send(msg::command, c.wp), 0);
    if (c.cmd) EXPECT_EQ(commands, std::vector<std::string>{c.cmd}) << c.wp;
    else EXPECT_TRUE(commands.empty()) << c.wp;
  }
  EXPECT_TRUE(logs.empty());
}

TEST_F(TrayFixture, FailingOnMenuIsLoggedAndTheTrayGoesOn) {
  int calls = 0;
  // A second core on the same shell, needed because its command callback has to throw; it logs
  // into the fixture's list.
  TrayCore failing{shell,
                   [&](const std::string&) {
                     if (++calls == 1) throw std::runtime_error("agent is gone");
                   },
                   [this](const std::string& t) { logs.push_back(t); }};
  // The exception is caught inside _wndproc, since it must not travel into the system code that
  // calls a window procedure.
  EXPECT_EQ(failing._wndproc(nullptr, msg::command, ID_HELP, 0), 0);
  EXPECT_EQ(logs, std::vector<std::string>{"Tray menu: agent is gone"});
  EXPECT_EQ(failing._wndproc(nullptr, msg::command, ID_DISCONNECT, 0), 0);
  // The second command reached the callback, so one failure does not switch commands off.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(logs.size(), 1u);
  failing._wndproc(nullptr, WM_TRAY, 0, msg::rbutton_up);
  EXPECT_EQ(shell.menus.size(), 1u);
}

TEST_F(TrayFixture, StartFailureIsLoggedWithTheErrorsKind) {
  // The kind is the class name without its namespace: std::length_error gives "length_error". The
  // number 1410 in the OsError does not appear in the line.
  core.start_failed(std::length_error("window text too long"));
  core.start_failed(OsError(1410, "Class already exists"));
  EXPECT_EQ(logs, (std::vector<std::string>{"Tray icon could not start: length_error: window text too long",
                                            "Tray icon could not start: OsError: Class already exists"}));
}

TEST_F(TrayFixture, AddUpdateAndRetries) {
  using Op = FakeShell::Op;
  core.state.set_company(L"Acme");
  core._add();
  ASSERT_EQ(shell.calls.size(), 1u);
  EXPECT_EQ(shell.calls[0].op, FakeShell::add);
  EXPECT_EQ(shell.calls[0].tip, kIdle + L" (Acme)");
  EXPECT_TRUE(core.added);

  // An update modifies the icon with the tooltip of that moment.
  core.state.set_tech(L"Ann");
  EXPECT_EQ(send(WM_TRAY_UPDATE), 0);
  ASSERT_EQ(shell.calls.size(), 2u);
  EXPECT_EQ(shell.calls[1].op, FakeShell::modify);
  EXPECT_EQ(shell.calls[1].tip, L"Quillmoren VYN Client - Ann is connected");

  // The timer does nothing while the icon is there.
  EXPECT_EQ(send(msg::timer, TRAY_TIMER_ID), 0);
  EXPECT_EQ(shell.calls.size(), 2u);

  // The shell lost the icon: the modify fails, so it counts as gone, and the
  // next timer (any id) adds it again.
  shell.holds = false;
  send(WM_TRAY_UPDATE);
  EXPECT_FALSE(core.added);
  EXPECT_EQ(send(msg::timer, 77), 0);
  // The failed modify is not followed by an add in the same message; that one is the timer's.
  EXPECT_EQ(shell.ops(2), (std::vector<Op>{FakeShell::modify, FakeShell::add}));
  EXPECT_TRUE(core.added);

  // An update while not added adds, and nothing else; without a taskbar the
  // add is tried twice, around a delete, and no more.
  shell.set_taskbar(false);
  send(msg::timer);  // no call: still added
  EXPECT_EQ(shell.calls.size(), 4u);
  // Forced by hand, because with added still true the update would try a modify and not the add
  // path meant here.
  core.added = false;
  send(WM_TRAY_UPDATE);
  EXPECT_EQ(shell.ops(4), (std::vector<Op>{FakeShell::add, FakeShell::remove_icon, FakeShell::add}));
  EXPECT_FALSE(core.added);
  // Failed attempts are not logged; without a taskbar the timer would repeat the line over and
  // over.
  EXPECT_TRUE(logs.empty());
}

TEST_F(TrayFixture, AnIconTheShellStillHoldsIsDeletedAndAddedAgainSoTheTooltipFollows) {
  using Op = FakeShell::Op;
  struct Case {
    const char* what;
    // Must leave the shell holding the icon while the tray believes it gone, which is asserted
    // before each case goes on.
    std::function<void(FakeTray&)> lose_track;
  } cases[] = {
      {"failed modify",
       [](FakeTray& f) {
         f.core._add();
         f.shell.taskbar = false;  // a passing failure: the shell keeps the icon
         f.send(WM_TRAY_UPDATE);
         f.shell.taskbar = true;
       }},
      {"adds reported as failed that went through",
       [](FakeTray& f) {
         // Two, because one _add tries twice: the first add takes effect but reports failure, the
         // delete succeeds, and the second add goes the same way. The icon is there and added
         // stays false.
         f.shell.lost_add_replies = 2;
         f.core._add();
       }},
      {"TaskbarCreated while the shell holds the icon",
       [](FakeTray& f) {
         f.core._add();
         // Both adds and the delete fail while this is false, so the icon from the first _add
         // stays held.
         f.shell.taskbar = false;
         f.send(kTaskbarCreated);
         f.shell.taskbar = true;
       }},
  };
  for (const auto& c : cases) {
    FakeTray f;
    c.lose_track(f);
    ASSERT_TRUE(f.shell.holds) << c.what;
    ASSERT_FALSE(f.core.added) << c.what;
    const std::size_t before = f.shell.calls.size();
    f.core.state.set_tech(L"Ann");
    f.send(WM_TRAY_UPDATE);
    // The first add is refused as a duplicate, which would leave the old tooltip standing. The
    // delete clears it, and the second add carries the new text.
    EXPECT_EQ(f.shell.ops(before), (std::vector<Op>{FakeShell::add, FakeShell::remove_icon, FakeShell::add})) << c.what;
    EXPECT_TRUE(f.core.added) << c.what;
    EXPECT_EQ(f.shell.shown_tip, L"Quillmoren VYN Client - Ann is connected") << c.what;
    // From then on the icon follows every change again.
    f.core.state.set_tech(std::nullopt);
    f.send(WM_TRAY_UPDATE);
    EXPECT_EQ(f.shell.calls.back().op, FakeShell::modify) << c.what;
    EXPECT_EQ(f.shell.shown_tip, kIdle) << c.what;
  }
}

TEST_F(TrayFixture, TaskbarCreatedAddsAgainAtOnce) {
  using Op = FakeShell::Op;
  core._add();
  ASSERT_TRUE(core.added);
  // The tray's flag is still true at this point. Only the TaskbarCreated message tells it that the
  // icon is gone, so it adds where an update would have tried to modify.
  shell.set_taskbar(true);  // a new taskbar, without the icon
  EXPECT_EQ(send(kTaskbarCreated), 0);
  EXPECT_EQ(shell.ops(), (std::vector<Op>{FakeShell::add, FakeShell::add}));
  EXPECT_TRUE(core.added);
  // A failed re-add leaves it for the timer.
  shell.set_taskbar(false);
  send(kTaskbarCreated);
  EXPECT_FALSE(core.added);
  shell.set_taskbar(true);
  send(msg::timer);
  EXPECT_TRUE(core.added);
  // The first three calls are the failed attempt without a taskbar. The timer's add is the fourth
  // and succeeds at once, as the new taskbar holds nothing to delete.
  EXPECT_EQ(shell.ops(2), (std::vector<Op>{FakeShell::add, FakeShell::remove_icon, FakeShell::add, FakeShell::add}));
}

TEST_F(TrayFixture, IconFromFileElseStockAndFileRetriedOnlyAfterBothFailed) {
  // Missing file: the stock icon, and the file is not read again later.
  core._add();
  core._update();
  // The shell still holds the icon here, so this runs add, delete, add, all with the icon loaded
  // at the start.
  send(kTaskbarCreated);
  EXPECT_EQ(shell.file_loads, 1);
  EXPECT_EQ(shell.stock_loads, 1);
  for (const auto& c : shell.calls) {
    // A delete is recorded with a null icon and has nothing to compare.
    if (c.op != FakeShell::remove_icon) {
      EXPECT_EQ(c.icon, FakeShell::stock_icon());
    }
  }
  shell.file_ok = true;  // the file appears: the stock icon stays
  core._update();
  EXPECT_EQ(shell.calls.back().icon, FakeShell::stock_icon());
  EXPECT_EQ(shell.file_loads, 1);

  // Both fail: nothing is added and the next try starts with the file again.
  FakeShell bare;
  bare.stock_ok = false;
  TrayCore other{bare, nullptr, nullptr};
  other._add();
  EXPECT_FALSE(other.added);
  // Without an icon the shell is not called at all, not even for the retry with a delete.
  EXPECT_TRUE(bare.calls.empty());
  other._add();
  // Once for each failed try; a success ends the reading, as the count of 3 after the last update
  // shows.
  EXPECT_EQ(bare.file_loads, 2);
  bare.file_ok = true;
  other._add();
  ASSERT_EQ(bare.calls.size(), 1u);
  EXPECT_EQ(bare.calls[0].icon, FakeShell::file_icon());
  EXPECT_TRUE(other.added);
  other._update();
  EXPECT_EQ(bare.file_loads, 3);
}

TEST_F(TrayFixture, CloseEndSessionAndOtherMessages) {
  // Swallowed, because the default procedure would answer a close by destroying the window, and
  // the icon with it.
  EXPECT_EQ(send(msg::close), 0);
  // A nonzero answer lets the user's log-off or the shutdown go on.
  EXPECT_EQ(send(msg::query_end_session), 1);
  EXPECT_TRUE(shell.defaulted.empty());
  // Anything else goes to the default procedure with its arguments, WM_NULL included.
  EXPECT_EQ(core._wndproc(reinterpret_cast<void*>(0x1000), 0x000F, 2, 3), 0x1000 + 0x000F + 2 + 3);
  // The 0 is the fake's sum of four zeros; that the message really was passed on shows in the list
  // below.
  EXPECT_EQ(send(msg::null), 0);
  EXPECT_EQ(shell.defaulted, (std::vector<unsigned>{0x000F, msg::null}));
  EXPECT_TRUE(shell.calls.empty());
}

TEST(TrayStateThreads, WritersAndTheTrayThreadShareTheState) {
  TrayState state;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const std::wstring tip = tray_tip(state.get());
      // Every state the writers can produce gives one of these three texts, as Ann hides the
      // company. A value read halfway through a write would give something else or trip a thread
      // sanitizer.
      ASSERT_TRUE(tip == kIdle || tip == kIdle + L" (Acme)" || tip == L"Quillmoren VYN Client - Ann is connected");
    }
  });
  std::thread a([&] {
    // Switching between a name and none makes the string appear and vanish under the reader, which
    // stresses more than swapping equal texts.
    for (int i = 0; i < 20000; ++i) state.set_tech(i % 2 ? std::optional<std::wstring>(L"Ann") : std::nullopt);
  });
  std::thread b([&] {
    for (int i = 0; i < 20000; ++i) state.set_company(i % 2 ? std::optional<std::wstring>(L"Acme") : std::nullopt);
  });
  a.join();
  b.join();
  // Set only after both writers are done, so the reader keeps reading through all their writes. It
  // must be joined before state and stop go out of scope.
  stop = true;
  reader.join();
}
