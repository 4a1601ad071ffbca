// The bundle swap against stand-in hdiutil, codesign, ditto and open scripts
// (tests/fixtures/mac_tools) put first on PATH.
#include "qmrnupd/mac_update.h"
#include "tests/support/child.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "tests/support/test_time.h"

namespace fs = std::filesystem;
namespace mu = qmrnupd::mac_update;
using namespace std::chrono_literals;
using vyn::testing::scaled;

namespace {

using Lines = std::vector<std::vector<std::string>>;

// A file that cannot be opened reads as an empty string, with no error. The log checks and the
// /proc scan below rely on that.
std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Creates the folders above the file and replaces any old content. An existing file is truncated
// in place, so the log keeps the open permissions SetUp gave it when a test empties it.
void spit(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

enum class Plist { xml, binary };

// Writes an Info.plist with the identifier (none: the key is left out).
void write_info(const fs::path& app, std::optional<std::string> id, Plist form) {
  // The XML form is put together by hand and the identifier goes in unescaped, so it must not
  // contain XML markup characters. The binary form comes from libplist. An ASSERT that fails in
  // here ends this helper, not the test that called it.
  fs::path info = app / "Contents" / "Info.plist";
  if (form == Plist::xml) {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
        "  <key>CFBundleName</key>\n  <string>VYN Tech</string>\n";
    if (id) body += "  <key>CFBundleIdentifier</key>\n  <string>" + *id + "</string>\n";
    spit(info, body + "</dict>\n</plist>\n");
    return;
  }
  plist_t dict = plist_new_dict();
  plist_dict_set_item(dict, "CFBundleName", plist_new_string("VYN Tech"));
  // The dictionary takes over the nodes set into it, so the one plist_free below releases them as
  // well.
  if (id) plist_dict_set_item(dict, "CFBundleIdentifier", plist_new_string(id->c_str()));
  char* bin = nullptr;
  uint32_t len = 0;
  plist_to_bin(dict, &bin, &len);
  plist_free(dict);
  ASSERT_NE(bin, nullptr);
  // The length is passed because binary property lists contain zero bytes, at which a plain C
  // string would end.
  std::string data(bin, len);
  free(bin);
  // Makes sure the binary cases really hand the installer a binary list, and not some other form
  // that it would also read.
  ASSERT_EQ(data.rfind("bplist00", 0), 0u);
  spit(info, data);
}

// An application folder with a marker file telling which one it is.
void make_app(const fs::path& app, const std::string& marker, std::optional<std::string> id, Plist form = Plist::xml) {
  // The marker is written where the program itself would be, so reading exe after an install tells
  // which bundle is in place: "old" from SetUp or "new" from the image.
  spit(app / "Contents" / "MacOS" / "vyn_tech", marker);
  write_info(app, std::move(id), form);
}

// An application whose identifier is this value, of whatever kind (taken over).
void make_app_with_id(const fs::path& app, plist_t id, Plist form) {
  spit(app / "Contents" / "MacOS" / "vyn_tech", "new");
  plist_t dict = plist_new_dict();
  // From here the id belongs to the dictionary and is freed along with it, so the caller must not
  // use or free it again.
  plist_dict_set_item(dict, "CFBundleIdentifier", id);
  char* data = nullptr;
  uint32_t len = 0;
  if (form == Plist::xml) plist_to_xml(dict, &data, &len);
  else plist_to_bin(dict, &data, &len);
  plist_free(dict);
  ASSERT_NE(data, nullptr);
  spit(app / "Contents" / "Info.plist", std::string(data, len));
  free(data);
}

// Children of this process that have ended but were never reaped.
int zombie_children() {
  // Goes through /proc and reads the state and parent from every stat file. Entries that are not
  // processes, and processes that have just gone, give an empty text and are skipped.
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = slurp(e.path() / "stat");
    // The command name stands in brackets and may itself hold spaces or brackets, so fields are
    // counted from the last one. In "12 (a) b) Z 7" that leaves "Z 7": state Z, parent 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == getpid() && state == 'Z') ++n;
  }
  return n;
}

// Polls every 20 ms until the condition holds. It is tried before the clock is looked at, so a
// condition that already holds passes at once, and the limit is stretched by scaled for slow
// machines.
bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + scaled(limit);
  while (!ok()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class MacUpdate : public ::testing::Test {
 protected:
  fs::path root, bin, apps, target, exe, image, dmg, tmp, log;
  std::string saved_path;

  void SetUp() override {
    // mkdtemp fills in the X characters in place, so it needs a string it can write to.
    std::string t = (fs::temp_directory_path() / "mac_update_test-XXXXXX").string();
    ASSERT_NE(mkdtemp(t.data()), nullptr);
    root = t;
    // mkdtemp makes the folder for its owner alone. The read-only test runs install as another
    // user, who must be able to reach what is inside; tmp and the log are opened up below for the
    // same reason.
    fs::permissions(root, fs::perms(0755));
    // The tools are copied so that a case can take one away.
    bin = root / "bin";
    fs::create_directories(bin);
    for (const auto& e : fs::directory_iterator(MAC_TOOLS_DIR)) fs::copy(e.path(), bin / e.path().filename());
    // Spaces, quotes, a variable and a command substitution in one folder name: a path pasted into
    // a shell command without proper quoting would come out changed and fail the comparisons.
    apps = root / "Apps \"quoted\" $HOME 'x' `id`";
    target = apps / "Quillmoren VYN Tech.app";
    exe = target / "Contents" / "MacOS" / "vyn_tech";
    make_app(target, "old", std::string(mu::BUNDLE_ID));
    image = root / "image";
    fs::create_directories(image);
    dmg = root / "VYN Tech 5.2.dmg";
    // The image is a small text file that holds the path of the image folder.
    spit(dmg, image.string());
    tmp = root / "tmp";
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms(0777));
    log = root / "tools.log";
    spit(log, "");
    fs::permissions(log, fs::perms(0666));

    saved_path = getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin";
    // The rest of the original PATH is left out, so a tool deleted from bin is not found in some
    // other folder of the developer's machine.
    setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    // Temporary folders made by install land in tmp, where leftovers can look for them.
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("MAC_TOOLS_LOG", log.c_str(), 1);
    // The environment belongs to the whole process and TearDown leaves these set, so a failure
    // mode chosen by one test would carry over into the next.
    for (const char* v : {"MAC_TOOLS_ATTACH", "MAC_TOOLS_DETACH", "MAC_TOOLS_CODESIGN", "MAC_TOOLS_DITTO"}) unsetenv(v);
  }

  void TearDown() override {
    setenv("PATH", saved_path.c_str(), 1);
    unsetenv("TMPDIR");
    std::error_code ec;
    // The read-only test takes write permission away from this folder, and without it a normal
    // user could not delete the entries inside. The error code overloads keep a failed clean-up
    // from throwing.
    fs::permissions(apps, fs::perms(0755), ec);
    fs::remove_all(root, ec);
  }

  // A fresh image file naming the image folder, and an empty log.
  void new_attempt() const {
    // Refused and failed installs delete the image file, so a loop over several cases needs a new
    // one for each round.
    spit(dmg, image.string());
    spit(log, "");
  }

  // One inner list per tool call, in the order they were logged. Words are split at tabs, so a
  // path with spaces stays one word.
  Lines tool_lines() const {
    Lines lines;
    std::istringstream in(slurp(log));
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> words;
      std::istringstream w(line);
      for (std::string word; std::getline(w, word, '\t');) words.push_back(word);
      lines.push_back(words);
    }
    return lines;
  }

  // The mount folder that install handed to hdiutil attach.
  std::string mount_point() const {
    auto lines = tool_lines();
    // The attach call must come first and have eight words: the tool, attach, three options,
    // -mountpoint, the folder and the image, which puts the folder at index 6. Anything else gives
    // an empty string, and comparisons built on it then fail.
    if (lines.empty() || lines[0].size() != 8) return {};
    return lines[0][6];
  }

  // Builds the whole expected log: attach, the given calls, detach. The mount folder has a new
  // name each time, so it is read back from the log. Comparing complete logs also catches extra
  // calls and a wrong order.
  Lines attach_detach_around(const Lines& middle) const {
    std::string mnt = mount_point();
    Lines expected = {{"hdiutil", "attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mnt, dmg.string()}};
    expected.insert(expected.end(), middle.begin(), middle.end());
    expected.push_back({"hdiutil", "detach", "-quiet", mnt});
    return expected;
  }

  std::vector<std::string> leftovers() const {  // ".old-" folders and temporary folders
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(apps))
      if (e.path().filename().string().find(".old-") != std::string::npos) found.push_back(e.path().string());
    for (const auto& e : fs::directory_iterator(tmp)) found.push_back(e.path().string());
    return found;
  }

  // The marker shows which bundle is in place, the count of one shows that no second copy lies
  // beside it, and the last check that no remains of a broken copy were mixed into it.
  void expect_old_bundle_kept() const {
    EXPECT_EQ(slurp(exe), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
    EXPECT_FALSE(fs::exists(target / "half-copied"));
  }
};

// Must run before any successful install in this process.
TEST_F(MacUpdate, RelaunchBeforeAnyInstallStartsNothing) {
  // The installed bundle is remembered for the whole process, not per test, which is why the order
  // matters.
  ASSERT_FALSE(mu::new_bundle().has_value());
  mu::relaunch();
  // Longer than the 2 s that the relaunch shell waits before it calls open, so a call started by
  // mistake would be in the log by now.
  std::this_thread::sleep_for(2600ms);
  EXPECT_EQ(slurp(log), "");
}

TEST(MacUpdateBundleOf, FindsTheNearestAppWithContents) {
  fs::path root = fs::temp_directory_path() / ("bundle_of_test-" + std::to_string(getpid()));
  fs::remove_all(root);
  spit(root / "Applications/Quillmoren VYN Tech.app/Contents/MacOS/x", "");
  spit(root / "Outer.app/Contents/Inner.app/MacOS/x", "");             // Inner.app has no Contents
  spit(root / "Outer.app/Contents/Plugins/Upper.APP/Contents/x", "");  // not ".app"
  spit(root / "plain/bin/x", "");
  struct Case {
    fs::path exe;
    std::optional<fs::path> bundle;
  } cases[] = {
      {root / "Applications/Quillmoren VYN Tech.app/Contents/MacOS/x", root / "Applications/Quillmoren VYN Tech.app"},
      {root / "Outer.app/Contents/Inner.app/MacOS/x", root / "Outer.app"},
      {root / "Outer.app/Contents/Plugins/Upper.APP/Contents/x", root / "Outer.app"},
      {root / "plain/bin/x", std::nullopt},
      {root / "plain/bin/../../Outer.app/Contents/x", root / "Outer.app"},
      {"/", std::nullopt},
  };
  // The search climbs from the program towards the root and passes over folders that do not
  // qualify. Dots in the path are resolved first, so the answer for plain/bin/../../Outer.app is
  // the clean path, and "/" shows that the climb ends.
  for (const auto& c : cases) EXPECT_EQ(mu::bundle_of(c.exe), c.bundle) << c.exe;

  // A relative path is taken from the current folder.
  auto cwd = fs::current_path();
  fs::current_path(root / "Applications");
  EXPECT_EQ(mu::bundle_of("Quillmoren VYN Tech.app/Contents/MacOS/x"), root / "Applications/Quillmoren VYN Tech.app");
  // The current folder is shared by the whole process, so it is put back before the folder it
  // points into is deleted.
  fs::current_path(cwd);
  fs::remove_all(root);
}

TEST(MacUpdateRun, CapturesBothStreamsWithoutDeadlockAndPassesArgumentsVerbatim) {
  // 1 MB on each stream, stdout first: a reader that waits on one stream alone stalls.
  auto big = mu::run(
      {"/bin/sh", "-c", "head -c 1000000 /dev/zero | tr '\\0' o; head -c 1000000 /dev/zero | tr '\\0' e >&2; exit 3"});
  EXPECT_EQ(big.status, 3);
  EXPECT_EQ(big.out, std::string(1000000, 'o'));
  EXPECT_EQ(big.err, std::string(1000000, 'e'));

  // No shell stands in between, so $HOME is not expanded and "; echo hi" is not run. printf
  // repeats its format for each argument, which makes the borders between them visible.
  auto args = mu::run({"printf", "%s|", "a b", "$HOME", "'q' \"d\"", "; echo hi"});
  EXPECT_EQ(args.status, 0);
  EXPECT_EQ(args.out, "a b|$HOME|'q' \"d\"|; echo hi|");
  EXPECT_EQ(args.err, "");

  // Death by a signal is reported as the negative signal number, here 9, and so cannot be confused
  // with an exit status, which is never negative.
  EXPECT_EQ(mu::run({"/bin/sh", "-c", "kill -9 $$"}).status, -9);
}

TEST(MacUpdateRun, CannotStartAndTimeOutRaise) {
  try {
    mu::run({"no-such-tool-qmrn"});
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "could not start no-such-tool-qmrn: No such file or directory");
  }

  // The child keeps its streams open past the time-out; it must be killed.
  auto start = std::chrono::steady_clock::now();
  fs::path flag = fs::temp_directory_path() / ("run_timeout-" + std::to_string(getpid()));
  fs::remove(flag);
  try {
    // The word after the script becomes $0 inside it, which passes the path without pasting it
    // into the script text.
    mu::run({"/bin/sh", "-c", "echo started; sleep 3; touch \"$0\"", flag.string()}, 1s);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "/bin/sh did not finish within 1 s and was stopped");
  }
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  // Unscaled, this is 2.5 s, less than the 3 s the child sleeps: a run that waited for the child
  // to end by itself would be too late.
  EXPECT_LT(took, 1s + scaled(1500ms));
  // At least 0.9 s have passed already, so this ends about 3.4 s or more after the start. A child
  // that survived would have made the file by then.
  std::this_thread::sleep_for(2500ms);
  EXPECT_FALSE(fs::exists(flag)) << "the timed-out command was not killed";
}

TEST_F(MacUpdate, NotInsideAnAppChangesNothing) {
  spit(root / "loose/vyn_tech", "");
  auto r = mu::install(dmg, root / "loose/vyn_tech");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, "This copy of VYN Tech isn't running from an .app - install the update by hand.");
  // The message asks for an installation by hand, so the image must still be there. The empty log
  // shows that the refusal comes before any tool is called.
  EXPECT_TRUE(fs::exists(dmg));
  EXPECT_EQ(slurp(log), "");
  EXPECT_TRUE(leftovers().empty());
}

// access(W_OK) always succeeds for root, so the install runs in a child that
// has dropped to an unprivileged user.
TEST_F(MacUpdate, ReadOnlyFolderOpensTheImageInFinder) {
  fs::permissions(apps, fs::perms(0555));
  const std::string got = vyn::testing::in_child([&]() -> std::string {
    // The order matters: once the user id is given up, the process may no longer change its
    // groups. The "E" result can match neither "0" nor "1" at the start of the expected text.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      return "E cannot drop privileges";
    // The child hands back one string, so the outcome goes in front of the message as a single
    // digit.
    auto r = mu::install(dmg, exe);
    return (r.ok ? "1" : "0") + r.message;
  });

  EXPECT_EQ(got, "0You don't have permission to change " + apps.string() +
                     ".\n\nThe update has been opened in Finder: drag Quillmoren VYN Tech onto Applications and "
                     "replace the old one.");
  // Polled, because the call to open may reach the log after install has returned. The exact match
  // also shows that nothing was mounted.
  EXPECT_TRUE(eventually([&] { return tool_lines() == Lines{{"open", dmg.string()}}; }, 5s)) << slurp(log);
  EXPECT_TRUE(fs::exists(dmg));
  EXPECT_TRUE(leftovers().empty());
  expect_old_bundle_kept();
}

TEST_F(MacUpdate, ImageThatDoesNotMount) {
  struct Case {
    const char* mode;
    const char* message;
  } cases[] = {
      {"fail-stderr", "Could not open the update (.dmg): hdiutil: attach failed - corrupt image"},
      {"fail-stdout", "Could not open the update (.dmg): hdiutil: attach failed - image not recognized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    new_attempt();
    setenv("MAC_TOOLS_ATTACH", c.mode, 1);
    auto r = mu::install(dmg, exe);
    EXPECT_FALSE(r.ok);
    // The reason shown is what the tool printed, whether it came on standard error or on standard
    // output.
    EXPECT_EQ(r.message, c.message);
    auto lines = tool_lines();
    ASSERT_EQ(lines.size(), 1u) << slurp(log);  // no detach
    EXPECT_EQ(lines[0], attach_detach_around({}).front());
    // Comparing rfind from position 0 with 0 means "starts with": the mount folder is made under
    // TMPDIR with this prefix.
    EXPECT_EQ(mount_point().rfind((tmp / "qmrnvyntech-").string(), 0), 0u) << mount_point();
    EXPECT_FALSE(fs::exists(dmg));
    EXPECT_TRUE(leftovers().empty());
    expect_old_bundle_kept();
  }
}

// The checks run in a fixed order: exactly one app, then its identifier, then its signature. That
// is why codesign is expected in the log of the last case alone.
TEST_F(MacUpdate, RefusedImagesAreDetachedAndDeleted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> fill;
    const char* codesign;
    std::string message;  // "<src>" is the bundle inside the mount
    bool signature_checked;
  };
  const std::string wrong = "The update is for a different app (org.example.other) - not installed.";
  const std::string none = "The update is for a different app (no identifier) - not installed.";
  const std::string not_one = "The update .dmg doesn't contain exactly one app - not installed.";
  Case cases[] = {
      {"no app",
       [](const fs::path& img) {
         spit(img / "README", "");
         // The ending is matched with its case, so this folder does not count as an app although
         // its identifier is right.
         make_app(img / "Upper.APP", "new", std::string(mu::BUNDLE_ID));
       },
       nullptr, not_one, false},
      {"two apps",
       [](const fs::path& img) {
         make_app(img / "A.app", "new", std::string(mu::BUNDLE_ID));
         make_app(img / "B.app", "new", std::string(mu::BUNDLE_ID));
       },
       nullptr, not_one, false},
      {"wrong id, xml", [](const fs::path& img) { make_app(img / "New.app", "new", "org.example.other"); }, nullptr,
       wrong, false},
      {"wrong id, binary",
       [](const fs::path& img) { make_app(img / "New.app", "new", "org.example.other", Plist::binary); }, nullptr,
       wrong, false},
      {"missing id, xml", [](const fs::path& img) { make_app(img / "New.app", "new", std::nullopt); }, nullptr, none,
       false},
      {"missing id, binary", [](const fs::path& img) { make_app(img / "New.app", "new", std::nullopt, Plist::binary); },
       nullptr, none, false},
      // Not text: shown as the property list holds it, and never this app's.
      {"integer id, binary",
       [](const fs::path& img) { make_app_with_id(img / "New.app", plist_new_uint(42), Plist::binary); }, nullptr,
       "The update is for a different app (<integer>42</integer>) - not installed.", false},
      {"boolean id, xml", [](const fs::path& img) { make_app_with_id(img / "New.app", plist_new_bool(1), Plist::xml); },
       nullptr, "The update is for a different app (<true/>) - not installed.", false},
      {"our id inside an array",
       [](const fs::path& img) {
         // The identifier must be a string equal to ours; a list that merely contains it is
         // refused, and the message shows the list as XML.
         plist_t ids = plist_new_array();
         plist_array_append_item(ids, plist_new_string(std::string(mu::BUNDLE_ID).c_str()));
         make_app_with_id(img / "New.app", ids, Plist::xml);
       },
       nullptr,
       "The update is for a different app (<array>\n\t<string>" + std::string(mu::BUNDLE_ID) +
           "</string>\n</array>) - not installed.",
       false},
      {"bad signature",
       [](const fs::path& img) { make_app(img / "New.app", "new", std::string(mu::BUNDLE_ID), Plist::binary); }, "fail",
       "The update's code signature is not valid - not installed.\n<src>: a sealed resource is missing or invalid",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the app of the previous case would still be there and the image would hold
    // two.
    fs::remove_all(image);
    fs::create_directories(image);
    c.fill(image);
    new_attempt();
    if (c.codesign) setenv("MAC_TOOLS_CODESIGN", c.codesign, 1);
    else unsetenv("MAC_TOOLS_CODESIGN");
    auto r = mu::install(dmg, exe);
    // The path can be worked out only after install, since the name of the mount folder is known
    // from the log.
    std::string src = (fs::path(mount_point()) / "New.app").string();
    std::string message = c.message;
    if (auto at = message.find("<src>"); at != std::string::npos) message.replace(at, 5, src);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, message);
    Lines middle;
    if (c.signature_checked) middle.push_back({"codesign", "--verify", "--deep", src});
    EXPECT_EQ(tool_lines(), attach_detach_around(middle)) << slurp(log);
    EXPECT_FALSE(fs::exists(dmg));
    EXPECT_TRUE(leftovers().empty());
    expect_old_bundle_kept();
  }
}

TEST_F(MacUpdate, FailedCopyPutsTheOldBundleBack) {
  struct Case {
    const char* ditto;  // nullptr: the tool is missing
    std::string failure;
  } cases[] = {
      {"fail", "ditto: " + target.string() + ": No space left on device"},
      {"fail-quiet", "ditto failed"},
      {"hang", "ditto did not finish within 1 s and was stopped"},
      {nullptr, "could not start ditto: No such file or directory"},
  };
  // This app passes the checks, so each case gets as far as the copy, when the old bundle has to
  // be put back.
  make_app(image / "Quillmoren VYN Tech.app", "new", std::string(mu::BUNDLE_ID));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ditto ? c.ditto : "missing");
    new_attempt();
    if (c.ditto) setenv("MAC_TOOLS_DITTO", c.ditto, 1);
    else fs::remove(bin / "ditto");
    auto start = std::chrono::steady_clock::now();
    auto r = mu::install(dmg, exe, {.tool = 120s, .copy = 1s});
    // With 1 s for the copy and 120 s for other tools, a hung ditto stopped under the wrong limit
    // would overrun this bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(5s));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Update not installed (your current version was kept): " + c.failure);
    std::string src = (fs::path(mount_point()) / "Quillmoren VYN Tech.app").string();
    Lines middle = {{"codesign", "--verify", "--deep", src}};
    // A tool that could not be started leaves no line in the log.
    if (c.ditto) middle.push_back({"ditto", src, target.string()});
    EXPECT_EQ(tool_lines(), attach_detach_around(middle)) << slurp(log);
    EXPECT_FALSE(fs::exists(dmg));
    EXPECT_TRUE(leftovers().empty());
    expect_old_bundle_kept();
    // Holds only while no install has succeeded earlier in this process, so the successful swap
    // has to run after this test.
    EXPECT_FALSE(mu::new_bundle().has_value());
  }
}

// Refusals come back as a result, but these failures leave install as exceptions. The clean-up
// must have been done by the time the exception arrives here.
TEST_F(MacUpdate, ErrorsEndInstallAfterTheCleanUp) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string what;  // "<mnt>" is the mount folder
    // detached says whether the last logged call is the detach, cleaned whether the image and the
    // mount folder are gone. A detach that hangs is logged before it stalls, hence true for the
    // first and false for the second.
    bool detached;
    bool cleaned;
  };
  const fs::path app = image / "New.app";
  Case cases[] = {
      {"mount hangs", [] { setenv("MAC_TOOLS_ATTACH", "hang", 1); },
       "hdiutil did not finish within 1 s and was stopped", false, true},
      {"codesign missing", [&] { fs::remove(bin / "codesign"); }, "could not start codesign: No such file or directory",
       true, true},
      {"Info.plist missing", [&] { fs::remove(app / "Contents" / "Info.plist"); },
       "cannot read <mnt>/New.app/Contents/Info.plist: No such file or directory", true, true},
      {"Info.plist not a property list", [&] { spit(app / "Contents" / "Info.plist", "not a plist\n"); },
       "<mnt>/New.app/Contents/Info.plist is not a property list", true, true},
      // A hung detach replaces the refusal, and the folder and image stay.
      {"detach hangs",
       [] {
         setenv("MAC_TOOLS_CODESIGN", "fail", 1);
         setenv("MAC_TOOLS_DETACH", "hang", 1);
       },
       "hdiutil did not finish within 1 s and was stopped", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* v : {"MAC_TOOLS_ATTACH", "MAC_TOOLS_DETACH", "MAC_TOOLS_CODESIGN"}) unsetenv(v);
    // One case deletes codesign, so it is copied back every round, just as the modes are cleared
    // and the app is rebuilt. arrange comes after all this because it spoils what was set up.
    fs::copy(MAC_TOOLS_DIR "/codesign", bin / "codesign", fs::copy_options::overwrite_existing);
    fs::remove_all(image);
    make_app(app, "new", std::string(mu::BUNDLE_ID));
    new_attempt();
    c.arrange();
    // Stays empty if install returns normally, and the comparison below then fails.
    std::string what;
    try {
      mu::install(dmg, exe, {.tool = 1s, .copy = 1s});
    } catch (const std::exception& e) {
      what = e.what();
    }
    std::string mnt = mount_point();
    std::string expected = c.what;
    if (auto at = expected.find("<mnt>"); at != std::string::npos) expected.replace(at, 5, mnt);
    EXPECT_EQ(what, expected);
    auto lines = tool_lines();
    ASSERT_FALSE(lines.empty());
    const std::vector<std::string> detach = {"hdiutil", "detach", "-quiet", mnt};
    EXPECT_EQ(lines.back() == detach, c.detached) << slurp(log);
    EXPECT_EQ(fs::exists(dmg), !c.cleaned);
    EXPECT_EQ(fs::exists(mnt), !c.cleaned);
    expect_old_bundle_kept();
    fs::remove_all(mnt);
  }
}

TEST_F(MacUpdate, SuccessfulSwapThenRelaunch) {
  make_app(image / "Quillmoren VYN Tech.app", "new", std::string(mu::BUNDLE_ID), Plist::binary);
  // A second file in another folder shows that the whole bundle is copied, not the program alone.
  spit(image / "Quillmoren VYN Tech.app" / "Contents" / "Resources" / "extra", "x");
  auto r = mu::install(dmg, exe);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Update installed. VYN Tech will now reopen.");
  std::string src = (fs::path(mount_point()) / "Quillmoren VYN Tech.app").string();
  EXPECT_EQ(tool_lines(),
            attach_detach_around({{"codesign", "--verify", "--deep", src}, {"ditto", src, target.string()}}));
  EXPECT_EQ(slurp(exe), "new");
  EXPECT_TRUE(fs::exists(target / "Contents" / "Resources" / "extra"));
  EXPECT_EQ(std::distance(fs::directory_iterator(apps), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dmg));
  EXPECT_TRUE(leftovers().empty());
  // This is the path that relaunch opens below; before a successful install there is none.
  EXPECT_EQ(mu::new_bundle(), target);

  // Emptied so that the call made by relaunch is the only one left to compare.
  spit(log, "");
  auto start = std::chrono::steady_clock::now();
  mu::relaunch();
  EXPECT_LT(std::chrono::steady_clock::now() - start, scaled(500ms));  // not the 2 s the shell waits
  ASSERT_TRUE(eventually([&] { return !tool_lines().empty(); }, 6s));
  // A little under the 2 s wait, to allow for small differences in timing.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
  // The -n option asks for a new instance even if the application is still running.
  EXPECT_EQ(tool_lines(), (Lines{{"open", "-n", target.string()}}));
  std::string sid = slurp(log.string() + ".sid");
  // A session of its own keeps the waiting shell apart from the session of the program that is
  // about to close.
  EXPECT_NE(std::stol(sid), static_cast<long>(getsid(0))) << "not in a session of its own";
  EXPECT_TRUE(eventually([] { return zombie_children() == 0; }, 2s)) << "the shell was never reaped";
}

}  // namespace
