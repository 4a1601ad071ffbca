#include "vyn_tech/session_window.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>

#include "tests/support/gui_support.h"
#include "tests/unit/frame_images.h"
#include "vyn_tech/tech_app.h"

namespace {

using vyn::json;
using vyn::SessionWindow;
using vyn::testing::pump_for;
using vyn::testing::pump_until;
using vyn::testing::TempDir;
using vyn::tk::Obj;

// The network half, scripted: one image slot, a status queue, recorded sends.
struct FakeLink : vyn::SessionLink {
  std::optional<json> started;
  std::optional<std::string> latest;
  std::deque<std::string> statuses;
  std::vector<std::string> sent;  // in the standard form
  bool is_closed = false;
  int takes = 0;

  void start(const json& first) override { started = first; }
  void send(const json& m) override { sent.push_back(vyn::dump(m)); }
  void close_connection() override { is_closed = true; }
  std::optional<std::string> take_latest() override {
    ++takes;
    return std::exchange(latest, std::nullopt);
  }
  std::optional<std::string> next_status() override {
    if (statuses.empty()) return std::nullopt;
    std::string s = statuses.front();
    statuses.pop_front();
    return s;
  }
  bool closed() const override { return is_closed; }
};

std::string solid_jpeg(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  frame_images::Rgb img{w, h, frame_images::Bytes(static_cast<std::size_t>(w) * h * 3)};
  for (std::size_t i = 0; i < img.px.size(); i += 3) img.px[i] = r, img.px[i + 1] = g, img.px[i + 2] = b;
  auto j = frame_images::jpeg(img, TJSAMP_420);
  return {j.begin(), j.end()};
}

class SessionWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LOCALAPPDATA", appdata.path().c_str(), 1);
    vyn::TechAppOptions opts;
    opts.assets_dir = assets.path();
    opts.start_jobs = false;
    opts.relay_url = "wss://127.0.0.1:9/vyn/";
    app = std::make_unique<vyn::TechApp>(std::move(opts));
    link = std::make_shared<FakeLink>();
    weak = SessionWindow::open(app->tk(), "123 456 789", json{{"type", "tech"}, {"action", "join"}}, link,
                               [this] { return now; });
    s = weak.lock().get();
    app->tk().update();
  }
  void TearDown() override {
    app.reset();
    unsetenv("LOCALAPPDATA");
  }
  std::string get(std::initializer_list<Obj> words) { return app->tk()(words).str(); }
  int num(std::initializer_list<Obj> words) { return std::stoi(get(words)); }

  // Sizes the window so that the canvas is cw x ch.
  void canvas_size(int cw, int ch) {
    const int bar = num({"winfo", "height", s->win() + ".bar"});
    get({"wm", "geometry", s->win(), std::to_string(cw) + "x" + std::to_string(ch + bar)});
    ASSERT_TRUE(pump_until(app->tk(), [&] {
      return num({"winfo", "width", s->canvas()}) == cw && num({"winfo", "height", s->canvas()}) == ch;
    }));
    app->tk().update();  // the canvas's <Configure>, which the X server sends after the resize
  }
  // Hands an image to the window and waits for the poll that takes it.
  void show(std::string img) {
    link->latest = std::move(img);
    ASSERT_TRUE(pump_until(app->tk(), [&] { return !link->latest; }));
  }
  void event(std::initializer_list<Obj> words) {
    std::vector<Obj> w{"event", "generate", s->canvas()};
    w.insert(w.end(), words);
    app->tk().call(w);
  }
  std::vector<std::string> take_sent() { return std::exchange(link->sent, {}); }
  std::string pixel(int x, int y) {
    auto img = get({s->canvas(), "itemcget", *s->img_item(), "-image"});
    return get({img, "get", x, y});
  }

  TempDir appdata, assets;
  std::unique_ptr<vyn::TechApp> app;
  std::shared_ptr<FakeLink> link;
  std::weak_ptr<SessionWindow> weak;
  SessionWindow* s = nullptr;
  double now = 100.0;
};

TEST_F(SessionWindowTest, BuildsTheWindowAndStartsTheSession) {
  EXPECT_EQ(get({"wm", "title", s->win()}), "123 456 789 \u2014 Quillmoren VYN \u2014 Technician");
  EXPECT_EQ(get({"winfo", "toplevel", s->win()}), s->win());
  EXPECT_EQ(get({"winfo", "parent", s->win()}), ".");
  EXPECT_EQ(get({"winfo", "width", s->win()}) + "x" + get({"winfo", "height", s->win()}), "1280x800");
  EXPECT_EQ(get({s->win(), "cget", "-background"}), "#081a44");
  EXPECT_EQ(get({"winfo", "children", s->win()}), s->win() + ".bar " + s->canvas());
  auto packed = [&](const std::string& w) { return get({"pack", "info", w}).substr(w.rfind('.') + 4); };
  EXPECT_EQ(packed(s->win() + ".bar"), " -anchor center -expand 0 -fill x -ipadx 0 -ipady 0 -padx 0 -pady 0 -side top");
  EXPECT_EQ(packed(s->status_label()),
            " -anchor center -expand 1 -fill x -ipadx 0 -ipady 0 -padx 10 -pady 4 -side left");
  EXPECT_EQ(packed(s->disconnect_button()),
            " -anchor center -expand 0 -fill none -ipadx 0 -ipady 0 -padx 6 -pady 3 -side right");
  EXPECT_EQ(packed(s->canvas()), " -anchor center -expand 1 -fill both -ipadx 0 -ipady 0 -padx 0 -pady 0 -side top");
  EXPECT_EQ(s->status(), "Connecting\u2026");
  EXPECT_EQ(get({s->status_label(), "cget", "-text"}), "Connecting\u2026");
  EXPECT_EQ(get({s->status_label(), "cget", "-foreground"}), "white");
  EXPECT_EQ(get({s->status_label(), "cget", "-background"}), "#081a44");
  EXPECT_EQ(get({s->status_label(), "cget", "-font"}), "{Segoe UI} 9");
  EXPECT_EQ(get({s->status_label(), "cget", "-anchor"}), "w");
  EXPECT_EQ(get({"winfo", "class", s->disconnect_button()}), "TButton");
  EXPECT_EQ(get({s->disconnect_button(), "cget", "-text"}), "Disconnect");
  EXPECT_EQ(get({s->canvas(), "cget", "-background"}), "black");
  EXPECT_EQ(get({s->canvas(), "cget", "-highlightthickness"}), "0");
  // Bound on the canvas, and on nothing else of the window but its end.
  EXPECT_EQ(get({"lsort", Obj(get({"bind", s->canvas()}))}),
            "<Button> <ButtonRelease> <Configure> <Key> <KeyRelease> <Motion> <MouseWheel>");
  EXPECT_EQ(get({"bind", s->status_label()}), "");
  EXPECT_NE(get({"wm", "protocol", s->win(), "WM_DELETE_WINDOW"}), "");
  ASSERT_TRUE(link->started);
  EXPECT_EQ(vyn::dump(*link->started), R"({"type": "tech", "action": "join"})");
  EXPECT_FALSE(s->img_item());
  // Statuses arrive through the poll; the label shows the last one.
  link->statuses = {"Waiting for the customer to click Allow\u2026",
                    "Connected \u2014 click the screen to send keystrokes."};
  ASSERT_TRUE(pump_until(app->tk(), [&] { return link->statuses.empty(); }));
  EXPECT_EQ(s->status(), "Connected \u2014 click the screen to send keystrokes.");
}

TEST_F(SessionWindowTest, DrawsTheKeptPictureToFitTheCanvas) {
  canvas_size(1280, 771);
  show(solid_jpeg(1920, 1080, 255, 0, 0));
  ASSERT_TRUE(s->box());
  EXPECT_EQ(*s->box(), (vyn::Box{0, 25, 1280, 720}));
  const std::string item = *s->img_item();
  EXPECT_EQ(get({s->canvas(), "coords", item}), "0.0 25.0");
  EXPECT_EQ(get({s->canvas(), "itemcget", item, "-anchor"}), "nw");
  const std::string photo = get({s->canvas(), "itemcget", item, "-image"});
  EXPECT_EQ(get({"image", "width", photo}) + "x" + get({"image", "height", photo}), "1280x720");

  // A resize redraws from the kept picture: no new image, the same one item.
  canvas_size(490, 771);
  EXPECT_EQ(*s->box(), (vyn::Box{0, 248, 489, 275}));
  EXPECT_EQ(get({s->canvas(), "coords", item}), "0.0 248.0");
  EXPECT_EQ(get({"image", "width", photo}) + "x" + get({"image", "height", photo}), "489x275");
  EXPECT_EQ(get({s->canvas(), "find", "all"}), item);

  canvas_size(1281, 771);
  show(solid_jpeg(100, 50, 0, 0, 255));
  EXPECT_EQ(*s->box(), (vyn::Box{0, 65, 1281, 640}));
  show(solid_jpeg(1280, 720, 0, 255, 0));
  canvas_size(1280, 771);
  EXPECT_EQ(*s->box(), (vyn::Box{0, 25, 1280, 720}));

  // Too small a canvas draws nothing and keeps the box.
  canvas_size(1280, 9);
  EXPECT_EQ(*s->box(), (vyn::Box{0, 25, 1280, 720}));
  EXPECT_EQ(get({s->canvas(), "find", "all"}), item);
}

TEST_F(SessionWindowTest, NewestImageShownBadOnesSkipped) {
  canvas_size(1280, 771);
  show(solid_jpeg(64, 36, 255, 0, 0));
  EXPECT_EQ(pixel(640, 360), "254 0 0");
  // Two images between polls: only the second is ever drawn.
  link->latest = solid_jpeg(64, 36, 255, 0, 0);
  link->latest = solid_jpeg(64, 36, 0, 0, 255);
  ASSERT_TRUE(pump_until(app->tk(), [&] { return !link->latest; }));
  EXPECT_EQ(pixel(640, 360), "0 0 254");
  // Undecodable and empty images leave the picture as it was.
  std::string cut = solid_jpeg(64, 36, 0, 255, 0);
  cut.resize(cut.size() / 2);
  for (const std::string& bad : {cut, std::string("not an image"), std::string()}) {
    show(bad);
    pump_for(app->tk(), 20);
    EXPECT_EQ(pixel(640, 360), "0 0 254");
    EXPECT_EQ(*s->box(), (vyn::Box{0, 25, 1280, 720}));
  }
  show(solid_jpeg(64, 36, 0, 255, 0));  // and the next good one is drawn
  EXPECT_EQ(pixel(640, 360), "0 255 1");
}

// The window puts only the rows that changed; whatever came before, the
// photo must hold exactly what a whole put of the picture at its box would.
TEST_F(SessionWindowTest, PartialPutsShowWhatAWholePutWould) {
  using namespace frame_images;
  const Rgb desk = make_screen(1920, 1080);
  auto with = [&](std::initializer_list<std::array<int, 4>> boxes) {  // x, y, w, h painted over
    Rgb img = desk;
    for (auto [x0, y0, bw, bh] : boxes)
      for (int y = y0; y < y0 + bh; ++y)
        for (int x = x0; x < x0 + bw; ++x) {
          auto* p = img.at(x, y);
          p[0] = static_cast<std::uint8_t>(255 - p[0]), p[1] = 250, p[2] = static_cast<std::uint8_t>(x ^ y);
        }
    auto j = jpeg(img, TJSAMP_420, 85);
    return std::string(j.begin(), j.end());
  };
  const std::string base = with({});
  vyn::FrameDecoder ref;  // the picture as a whole put would show it
  std::string shown_img;
  auto check = [&](const char* what) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(ref.decode({reinterpret_cast<const std::uint8_t*>(shown_img.data()), shown_img.size()}));
    const auto b = *s->box();
    auto v = ref.render(b.dw, b.dh);
    std::vector<unsigned char> want;
    for (int y = 0; y < v.h; ++y)
      for (int x = 0; x < v.w; ++x) want.insert(want.end(), v.px + y * v.pitch + x * 4, v.px + y * v.pitch + x * 4 + 3);
    int w = 0, h = 0;
    const auto got =
        vyn::testing::photo_rgb(app->tk(), get({s->canvas(), "itemcget", *s->img_item(), "-image"}), &w, &h);
    ASSERT_EQ(w, b.dw);
    ASSERT_EQ(h, b.dh);
    EXPECT_TRUE(got == want);
  };
  auto step = [&](const char* what, std::string img) {
    show(img);
    shown_img = std::move(img);
    check(what);
  };
  canvas_size(1280, 771);
  step("the first picture", base);
  step("a cursor and a typed line", with({{900, 500, 12, 19}, {300, 640, 420, 14}}));
  step("the cursor moved", with({{930, 520, 12, 19}, {300, 640, 440, 14}}));
  step("the same picture again", with({{930, 520, 12, 19}, {300, 640, 440, 14}}));
  step("the top edge", with({{0, 0, 1920, 8}}));
  step("the bottom edge", with({{0, 1072, 1920, 8}, {1900, 1060, 20, 20}}));
  std::string cut = with({{0, 300, 1920, 300}});
  cut.resize(cut.size() * 2 / 3);
  show(cut);  // not decodable: the last picture stays as it was
  check("after a picture that cannot be decoded");
  canvas_size(1280, 9);   // nothing drawn
  canvas_size(900, 600);  // a resize
  check("after a resize");
  step("at the new size", with({{100, 100, 50, 600}}));
  step("a picture of another size", [] {
    auto j = jpeg(make_screen(1280, 720, 2), TJSAMP_444);
    return std::string(j.begin(), j.end());
  }());
  canvas_size(1280, 771);
  step("back to the first", base);
  EXPECT_EQ(s->frames_shown(), 9);  // a resize is no new frame
}

TEST_F(SessionWindowTest, PointerAndButtonsSendFractionsOfThePicture) {
  canvas_size(1280, 771);
  // No picture yet: pointer and buttons send nothing, wheel still does.
  event({"<ButtonPress>", "-button", 1, "-x", 640, "-y", 385});
  event({"<Motion>", "-x", 640, "-y", 385});
  event({"<MouseWheel>", "-delta", 120});
  EXPECT_EQ(take_sent(), std::vector<std::string>{R"({"type": "scroll", "dy": 1})"});

  show(solid_jpeg(1920, 1080, 10, 10, 10));
  now += 1;
  event({"<Motion>", "-x", 640, "-y", 385});
  now += 1;
  event({"<Motion>", "-x", 1280, "-y", 745});
  now += 1;
  event({"<Motion>", "-x", 1281, "-y", 400});
  now += 1;
  event({"<Motion>", "-x", 10, "-y", 24});
  EXPECT_EQ(take_sent(), (std::vector<std::string>{R"({"type": "mouse", "action": "move", "x": 0.5, "y": 0.5})",
                                                   R"({"type": "mouse", "action": "move", "x": 1.0, "y": 1.0})"}));

  struct Case {
    int button;
    const char* name;
  };
  // Tk on X11 turns buttons 6 and 7 into horizontal wheel buttons 4 and 5, so 8
  // stands for a button without a name here; 6 is tried on the handler below.
  for (auto [b, name] : {Case{1, "left"}, {2, "middle"}, {3, "right"}, {8, "left"}}) {
    event({"<ButtonPress>", "-button", b, "-x", 640, "-y", 385});
    event({"<ButtonRelease>", "-button", b, "-x", 0, "-y", 25});
    const std::string n = name;
    EXPECT_EQ(take_sent(), (std::vector<std::string>{
                               R"({"type": "mouse", "action": "down", "button": ")" + n + R"(", "x": 0.5, "y": 0.5})",
                               R"({"type": "mouse", "action": "up", "button": ")" + n + R"(", "x": 0.0, "y": 0.0})"}))
        << b;
  }
  SessionWindow::Event six;
  six.num = 6;
  six.x = 1280;
  six.y = 745;
  s->_button(six, "down");
  EXPECT_EQ(take_sent(),
            std::vector<std::string>{R"({"type": "mouse", "action": "down", "button": "left", "x": 1.0, "y": 1.0})"});
  // Outside the picture: neither the press nor the release of a drag out.
  event({"<ButtonPress>", "-button", 1, "-x", 640, "-y", 10});
  event({"<ButtonRelease>", "-button", 1, "-x", 640, "-y", 760});
  EXPECT_TRUE(take_sent().empty());

  // Buttons 4 and 5 scroll wherever they are; their releases send nothing.
  event({"<ButtonPress>", "-button", 4, "-x", 5, "-y", 5});
  event({"<ButtonRelease>", "-button", 4, "-x", 5, "-y", 5});
  event({"<ButtonPress>", "-button", 5, "-x", 640, "-y", 385});
  event({"<ButtonRelease>", "-button", 5, "-x", 640, "-y", 385});
  EXPECT_EQ(take_sent(),
            (std::vector<std::string>{R"({"type": "scroll", "dy": 1})", R"({"type": "scroll", "dy": -1})"}));

  for (int d : {120, -120, 360, -60, 119, 240}) event({"<MouseWheel>", "-delta", d});
  EXPECT_EQ(take_sent(),
            (std::vector<std::string>{R"({"type": "scroll", "dy": 1})", R"({"type": "scroll", "dy": -1})",
                                      R"({"type": "scroll", "dy": 3})", R"({"type": "scroll", "dy": 2})"}));
}

TEST_F(SessionWindowTest, MotionThrottledOnTheMonotonicClock) {
  canvas_size(1280, 771);
  show(solid_jpeg(1920, 1080, 10, 10, 10));
  event({"<Motion>", "-x", 640, "-y", 385});
  now += 0.005;
  event({"<Motion>", "-x", 641, "-y", 385});
  EXPECT_EQ(take_sent().size(), 1u);
  // Outside, passing the throttle, then inside 10 ms later: nothing at all.
  now += 1;
  event({"<Motion>", "-x", 640, "-y", 5});
  now += 0.010;
  event({"<Motion>", "-x", 640, "-y", 385});
  EXPECT_TRUE(take_sent().empty());
  now += 1.0 / 60;
  event({"<Motion>", "-x", 640, "-y", 385});
  EXPECT_EQ(take_sent().size(), 1u);
}

TEST_F(SessionWindowTest, KeysAfterTheFirstPressOnly) {
  canvas_size(1280, 771);
  get({"focus", "-force", s->win()});
  ASSERT_TRUE(pump_until(app->tk(), [&] { return get({"focus"}) == s->win(); }));
  event({"<KeyPress>", "-keysym", "a"});
  EXPECT_TRUE(take_sent().empty());  // the canvas has no focus yet

  event({"<ButtonPress>", "-button", 3, "-x", 5, "-y", 5});  // outside any picture: focus all the same
  EXPECT_TRUE(pump_until(app->tk(), [&] { return get({"focus"}) == s->canvas(); }));
  take_sent();
  event({"<KeyPress>", "-keysym", "a"});
  event({"<KeyRelease>", "-keysym", "a"});
  event({"<KeyPress>", "-keysym", "Tab"});
  event({"<KeyPress>", "-keysym", "Shift_L"});
  EXPECT_EQ(take_sent(), (std::vector<std::string>{
                             R"({"type": "key", "action": "down", "keysym": "a", "char": "a"})",
                             R"({"type": "key", "action": "up", "keysym": "a", "char": ""})",  // as Tk gives it
                             R"({"type": "key", "action": "down", "keysym": "Tab", "char": "\t"})",
                             R"({"type": "key", "action": "down", "keysym": "Shift_L", "char": ""})",
                         }));
  EXPECT_EQ(get({"focus"}), s->canvas());  // Tab went no further
}

TEST_F(SessionWindowTest, CloseStopsThePollAndShowsNoMoreStatus) {
  const std::string win = s->win();
  get({s->disconnect_button(), "invoke"});
  EXPECT_TRUE(link->is_closed);
  EXPECT_FALSE(app->tk().exists(win));
  const int takes = link->takes;
  link->statuses = {"\u25a0 Disconnected."};
  link->latest = solid_jpeg(64, 36, 255, 0, 0);
  pump_for(app->tk(), 100);
  EXPECT_EQ(link->takes, takes);
  EXPECT_EQ(link->statuses.size(), 1u);
  EXPECT_TRUE(pump_until(app->tk(), [&] { return weak.expired(); }));  // released with its window
}

TEST_F(SessionWindowTest, WindowManagerCloseAndLifetimes) {
  // The window manager's close request is the same close.
  get({"wm", "protocol", s->win(), "WM_DELETE_WINDOW"});
  app->tk().call(std::vector<Obj>{get({"wm", "protocol", s->win(), "WM_DELETE_WINDOW"})});
  EXPECT_TRUE(link->is_closed);
  EXPECT_TRUE(pump_until(app->tk(), [&] { return weak.expired(); }));

  // A window destroyed with its root, without its own close, is released too;
  // the network half lives on with whoever still holds it.
  auto link2 = std::make_shared<FakeLink>();
  auto w2 = SessionWindow::open(app->tk(), "PC", json::object(), link2);
  auto w3 = SessionWindow::open(app->tk(), "PC 3", json::object(), std::make_shared<FakeLink>());
  app->tk().update();
  get({"destroy", w2.lock()->win()});
  EXPECT_TRUE(pump_until(app->tk(), [&] { return w2.expired(); }));
  EXPECT_FALSE(link2->is_closed);
  EXPECT_FALSE(w3.expired());
  app.reset();  // the interpreter goes with w3 still open
  EXPECT_TRUE(w3.expired());
}

}  // namespace
