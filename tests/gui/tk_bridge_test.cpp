#include "base/tk.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <tk.h>

#include <fstream>

#include "tests/support/gui_support.h"

#include "tests/support/gui_support.h"

using vyn::tk::Interp;
using vyn::tk::Obj;

namespace {

// Texts that would run code or break a script if they were ever pasted into one.
const std::vector<std::string> kHostile = {
    "[exit]",
    "[trap]",
    "$x {",
    "}",
    "a\\b\\",
    "two\nlines\r\n",
    std::string("nul\0inside", 10),
    "Jos\u00e9 \u2014 \u2026 \u2713 \u2022",
    "emoji \U0001F600 beyond the BMP",
    "\"quoted\" {braced} [bracketed] $var ;semi",
};

class TkBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    in = std::make_unique<Interp>();
    trap = std::make_unique<vyn::tk::Command>(*in, [this] { trapped = true; });
    (*in)({"interp", "alias", "", "trap", "", trap->name()});
    (*in)({"set", "x", "VALUE"});
  }
  std::unique_ptr<Interp> in;
  std::unique_ptr<vyn::tk::Command> trap;
  bool trapped = false;
};

TEST_F(TkBridge, HostileTextsPassThroughWidgetsUnchanged) {
  auto& tk = *in;
  tk({"ttk::label", ".l"});
  tk({"ttk::entry", ".e"});
  tk({"ttk::treeview", ".t", "-columns", Obj::list({"a"})});
  tk({"toplevel", ".w"});
  for (const auto& s : kHostile) {
    tk({".l", "configure", "-text", s});
    EXPECT_EQ(tk({".l", "cget", "-text"}).str(), s);

    tk({".e", "delete", "0", "end"});
    tk({".e", "insert", "0", s});
    EXPECT_EQ(tk({".e", "get"}).str(), s);

    std::string item = tk({".t", "insert", "", "end", "-text", s, "-values", Obj::list({s})}).str();
    EXPECT_EQ(tk({".t", "item", item, "-text"}).str(), s);
    EXPECT_EQ(tk({".t", "set", item, "a"}).str(), s);

    tk({"wm", "title", ".w", s});
    EXPECT_EQ(tk({"wm", "title", ".w"}).str(), s);

    vyn::tk::Var v(tk, s);
    EXPECT_EQ(v.get(), s);
  }
  tk.update();
  EXPECT_FALSE(trapped);
  EXPECT_EQ(tk({"set", "x"}).str(), "VALUE");
}

TEST_F(TkBridge, HostileTextInMessageBox) {
  auto& tk = *in;
  for (const auto& s : kHostile) {
    std::string seen;
    // The dialog runs its own event loop; read it and answer it from a timer.
    tk.after(50, [&] {
      seen = tk({".__tk__messagebox.msg", "cget", "-text"}).str();
      tk({".__tk__messagebox.no", "invoke"});
    });
    auto answer = vyn::tk::message_box(tk, {.title = s, .message = s, .type = "yesno", .icon = "question"});
    EXPECT_EQ(answer, "no");
    EXPECT_EQ(seen, s);
  }
  EXPECT_FALSE(trapped);
}

TEST_F(TkBridge, CommandsReceiveArgumentsAsValues) {
  std::vector<std::string> got;
  vyn::tk::Command cmd(*in, [&](std::span<Tcl_Obj* const> args) {
    for (auto* a : args) got.push_back(vyn::tk::from_tcl(a));
    return Obj("r\u00e9sult");
  });
  auto r = (*in)({cmd, kHostile[0], kHostile[6], kHostile[8]});
  EXPECT_EQ(r.str(), "r\u00e9sult");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], kHostile[6]);
  EXPECT_EQ(got[2], kHostile[8]);
}

TEST_F(TkBridge, CommandIsGoneWithItsObject) {
  std::string name;
  {
    vyn::tk::Command cmd(*in, [] {});
    name = cmd.name();
    EXPECT_NO_THROW((*in)({name}));
  }
  EXPECT_THROW((*in)({name}), vyn::tk::TclError);
}

TEST_F(TkBridge, TimersRunInOrderAndVarTraceSeesWrites) {
  std::vector<int> order;
  in->after(30, [&] { order.push_back(2); });
  in->after(10, [&] { order.push_back(1); });
  vyn::tk::Var v(*in);
  std::string last;
  v.on_write([&](const std::string& s) { last = s; });
  (*in)({"set", v.name(), "typed"});
  EXPECT_EQ(last, "typed");
  ASSERT_TRUE(vyn::testing::pump_until(*in, [&] { return order.size() == 2; }));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST_F(TkBridge, BindingsPassEachSubstitutionAsOneWordAndBreakEndsTheEvent) {
  auto& tk = *in;
  tk({"frame", ".f", "-width", 50, "-height", 50});
  tk({"pack", ".f"});
  tk({"bindtags", ".f", Obj::list({".f", "later"})});
  std::vector<std::string> got;
  std::string answer;
  vyn::tk::Command key(tk, [&](std::span<Tcl_Obj* const> args) {
    got.clear();
    for (auto* a : args) got.push_back(vyn::tk::from_tcl(a));
    return Obj(answer);
  });
  bool later = false;
  vyn::tk::Command after(tk, [&] { later = true; });
  tk({"bind", ".f", "<KeyPress>", vyn::tk::binding(key, {"%K", "%A"}, true)});
  tk({"bind", "later", "<KeyPress>", vyn::tk::binding(after)});
  tk.update();
  tk({"focus", "-force", ".f"});
  struct Case {
    const char* keysym;
    const char* chr;
  };
  for (Case c : {Case{"braceleft", "{"}, Case{"bracketleft", "["}, Case{"dollar", "$"}, Case{"backslash", "\\"},
                 Case{"space", " "}, Case{"quotedbl", "\""}}) {
    for (const char* a : {"break", "go on"}) {
      answer = a;
      later = false;
      tk({"event", "generate", ".f", "<KeyPress>", "-keysym", c.keysym});
      EXPECT_EQ(got, (std::vector<std::string>{c.keysym, c.chr})) << c.keysym;
      EXPECT_EQ(later, answer != "break") << c.keysym << " " << a;
    }
  }
  EXPECT_FALSE(trapped);
  EXPECT_EQ(tk({"set", "x"}).str(), "VALUE");
}

TEST_F(TkBridge, IdleCallsAndDeletionHooksRunOnceUnlessCancelled) {
  std::vector<std::string> ran;
  in->when_idle([&] { ran.push_back("idle 1"); });
  auto dropped = in->when_idle([&] { ran.push_back("idle 2"); });
  in->cancel(dropped);
  in->update();
  in->update();
  EXPECT_EQ(ran, std::vector<std::string>{"idle 1"});
  in->cancel(dropped);  // already cancelled: nothing

  ran.clear();
  in->when_deleted([&] { ran.push_back("deleted 1"); });
  in->cancel(in->when_deleted([&] { ran.push_back("deleted 2"); }));
  in->when_idle([&] { ran.push_back("idle after the end"); });
  trap.reset();
  in.reset();
  EXPECT_EQ(ran, std::vector<std::string>{"deleted 1"});
  // Idle calls are the thread's: one left over must not run once its interpreter is gone.
  while (Tcl_DoOneEvent(TCL_IDLE_EVENTS | TCL_DONT_WAIT)) {
  }
  EXPECT_EQ(ran, std::vector<std::string>{"deleted 1"});
}

TEST_F(TkBridge, PhotoTakesPixels) {
  vyn::tk::Photo p(*in);
  std::vector<unsigned char> px(3 * 2 * 4, 255);
  px[0] = 10;
  px[1] = 20;
  px[2] = 30;
  p.put_rgbx(px.data(), 3, 2, 12);
  EXPECT_EQ(p.width(), 3);
  EXPECT_EQ(p.height(), 2);
  auto rgb = (*in)({p, "get", "0", "0"}).elements(*in);
  ASSERT_EQ(rgb.size(), 3u);
  EXPECT_EQ(rgb[0].as_int(*in), 10);
  EXPECT_EQ(rgb[2].as_int(*in), 30);
}

// Opaque puts hand Tk only the runs of rows that differ from what the photo
// holds, and the photo shows what a whole put would.
TEST_F(TkBridge, OpaquePutsHandOverOnlyTheRowsThatChanged) {
  vyn::tk::Photo p(*in);
  int w = 7, h = 9, pitch = 7 * 4 + 12;  // rows with room after them
  std::vector<unsigned char> px(static_cast<std::size_t>(pitch) * h, 0xee);
  auto at = [&](int x, int y) { return &px[static_cast<std::size_t>(y) * pitch + x * 4]; };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* q = at(x, y);
      q[0] = static_cast<unsigned char>(x * 30), q[1] = static_cast<unsigned char>(y * 25), q[2] = 77, q[3] = 255;
    }
  auto want = [&] {
    std::vector<unsigned char> rgb;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) rgb.insert(rgb.end(), at(x, y), at(x, y) + 3);
    return rgb;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int rows;
  };
  const Step steps[] = {
      {"the first picture", [] {}, 9},
      {"the same again", [] {}, 0},
      {"the top row", [&] { at(0, 0)[0] ^= 1; }, 1},
      {"the last pixel", [&] { at(6, 8)[2] ^= 0x80; }, 1},
      {"two runs", [&] { at(3, 2)[1] ^= 9, at(3, 3)[1] ^= 9, at(0, 6)[0] ^= 9; }, 3},
      {"every row",
       [&] {
         for (int y = 0; y < h; ++y) at(y % w, y)[1] ^= 0x40;
       },
       9},
  };
  for (const auto& s : steps) {
    s.change();
    EXPECT_EQ(p.put_opaque(px.data(), w, h, pitch), s.rows) << s.what;
    int gw = 0, gh = 0;
    EXPECT_EQ(vyn::testing::photo_rgb(*in, p.name(), &gw, &gh), want()) << s.what;
    EXPECT_EQ(gw, w);
    EXPECT_EQ(gh, h);
  }
  // Another size is a whole put; the fourth byte is no alpha.
  w = 5, h = 4;
  for (int y = 0; y < h; ++y) at(0, y)[3] = 0;
  EXPECT_EQ(p.put_opaque(px.data(), w, h, pitch), 4);
  EXPECT_EQ(vyn::testing::photo_rgb(*in, p.name()), want());
  EXPECT_EQ(p.width(), 5);
  EXPECT_FALSE((*in)({p, "transparency", "get", 0, 0}).as_bool(*in));
}

// The first photo gives the display connection a send buffer of 4 MiB, or
// as much as the system allows.
TEST_F(TkBridge, PhotosWidenTheDisplaySocket) {
  const int fd = ConnectionNumber(Tk_Display(Tk_MainWindow(in->raw())));
  long max = 0;
  std::ifstream("/proc/sys/net/core/wmem_max") >> max;
  ASSERT_GT(max, 0);
  vyn::tk::Photo p(*in);
  int got = 0;
  socklen_t len = sizeof got;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &got, &len), 0);
  EXPECT_GE(got, std::min(max, 4L << 20));
}

}  // namespace
