/*
 * Checks where the credential file lives, how a token is saved and loaded, and how claims are read
 * out of a token. The file tests share a fixture that points both LOCALAPPDATA and the current
 * folder into a temporary folder, so either choice of data folder stays inside it. The payload
 * tests work on strings alone and need no fixture. Throughout, unusable input must give an empty
 * result, not an exception.
 */
#include "vyn_tech/credential.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "tests/support/gui_support.h"

namespace {
namespace fs = std::filesystem;
using vyn::json;
using vyn::testing::TempDir;

class DataFolder : public ::testing::Test {
 protected:
  // The old folder is recorded before the move so that TearDown can return to it. The appdata
  // folder is named but not created, which leaves that to the code under test.
  void SetUp() override {
    old_cwd = fs::current_path();
    fs::current_path(dir.path());
    setenv("LOCALAPPDATA", (dir.path() / "appdata").c_str(), 1);
  }
  void TearDown() override {
    // Must happen before dir is destroyed, which removes the folder; otherwise the process would
    // be left in a deleted current folder.
    fs::current_path(old_cwd);
    unsetenv("LOCALAPPDATA");
  }
  // The temporary stream closes at the end of the statement, so a load that follows sees all the
  // bytes.
  void write_credential(const std::string& bytes) { std::ofstream(vyn::credential_file(), std::ios::binary) << bytes; }
  TempDir dir;
  fs::path old_cwd;
};

TEST_F(DataFolder, UnderLocalAppDataOrTheCurrentFolder) {
  EXPECT_EQ(vyn::data_dir(), dir.path() / "appdata" / "Quillmoren" / "VYN-Tech");
  EXPECT_TRUE(fs::is_directory(dir.path() / "appdata" / "Quillmoren" / "VYN-Tech"));
  // An empty variable counts as an unset one. The second pass also finds the folder already there,
  // which must not be an error.
  for (bool unset : {false, true}) {
    if (unset) unsetenv("LOCALAPPDATA");
    else setenv("LOCALAPPDATA", "", 1);
    EXPECT_EQ(vyn::data_dir(), fs::path(".") / "Quillmoren" / "VYN-Tech");
    EXPECT_TRUE(fs::is_directory(dir.path() / "Quillmoren" / "VYN-Tech"));
    EXPECT_EQ(vyn::credential_file(), fs::path(".") / "Quillmoren" / "VYN-Tech" / "credential.json");
  }
}

TEST_F(DataFolder, LoadTokenGivesEmptyForEveryUnusableFile) {
  EXPECT_EQ(vyn::load_token(), "");  // missing
  const char* bad[] = {"{not json", "\xEF\xBB\xBF{\"token\": \"t\"}", "{\"saved\": 1}", "[\"token\"]",
                       "\"token\"", "{\"token\": \"\xff\xfe\"}",      "{\"token\": 5}", ""};
  for (const char* b : bad) {
    write_credential(b);
    EXPECT_EQ(vyn::load_token(), "") << b;
  }
  // This is well-formed JSON with a usable token, so only the depth of 100000 arrays can make it
  // fail; the flat "extra" below is the counterpart that loads.
  write_credential(R"({"token": "a.b.c", "saved": 1, "extra": )" + std::string(100000, '[') + std::string(100000, ']') +
                   "}");
  EXPECT_EQ(vyn::load_token(), "");  // nested too deep to be read
  write_credential(R"({"token": "a.b.c", "saved": 1, "extra": true})");
  EXPECT_EQ(vyn::load_token(), "a.b.c");
}

TEST_F(DataFolder, UnreadableDataFolderGivesNoToken) {
  // Folders cannot be created under /proc, so preparing the data folder fails here.
  setenv("LOCALAPPDATA", "/proc/no-such-place", 1);
  EXPECT_EQ(vyn::load_token(), "");
}

TEST_F(DataFolder, SaveTokenWritesTheStandardFormAndReadsBack) {
  std::time_t before = std::time(nullptr);
  vyn::save_token("tok\u00e9n.x");
  std::ifstream f(vyn::credential_file(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), {});
  // In a raw string the escape stays as six ASCII characters, whereas the argument of save_token
  // holds the real letter: the file must be written with escapes.
  std::string prefix = R"({"token": "tok\u00e9n.x", "saved": )";
  ASSERT_EQ(text.substr(0, prefix.size()), prefix);
  EXPECT_EQ(text.back(), '}');
  // stoll stops at the closing brace. The time is then bracketed by clock readings from before and
  // after the save.
  long long saved = std::stoll(text.substr(prefix.size()));
  EXPECT_GE(saved, before);
  EXPECT_LE(saved, std::time(nullptr));
  EXPECT_EQ(vyn::load_token(), "tok\u00e9n.x");
}

TEST(Payload, Claims) {
  // {"tier":"owner"} is eyJ0aWVyIjoib3duZXIifQ (22 characters: 2 mod 4).
  struct Case {
    std::string token;
    json claims;
  };
  const json owner = {{"tier", "owner"}};
  // White space is removed first, then the middle segment is padded to a multiple of 4. The 22
  // characters of the owner claims get two "=". With "!" and "*" added the segment has 24 and gets
  // none, but once those two are skipped 22 remain without padding, and decoding fails.
  const Case cases[] = {
      {"h.eyJ0aWVyIjoib3duZXIifQ.sig", owner},
      {"h.eyJ0aWVyIjoib3duZXIifQ==.sig", owner},           // padded already
      {" h.eyJ0aWVy\tIjoib3du\nZXIifQ .s ig\r\n", owner},  // white space anywhere
      {"h.eyJ0aWVy\u00a0Ijoib3du\u2028ZXIifQ.s", owner},   // Unicode white space too
      {"h.eyJ0aWVy!Ijoi*b3duZXIifQ.s", json::object()},    // skipped characters change the length
      {"h.eyJ0aWVyIjoib3duZXIifQ", owner},                 // no third segment
      {"h.eyJ0aWVyIjoib3duZXIifQa.s", json::object()},     // one more than a multiple of 4
      {"onlyonesegment", json::object()},
      {"h..s", json::object()},  // empty claims
      {"", json::object()},
      {"h.eyJ0aWVyIjoib3duZXIifQ\u00e9.s", json::object()},  // non-ASCII fails the decoding
      {"h.WzEsMl0.s", json::object()},                       // [1,2]: not an object
      {"h.bm90IGpzb24.s", json::object()},                   // "not json"
      {"h.eyJhIjoiPz8_In0.s", json{{"a", "???"}}},           // "-_" alphabet: {"a":"???"}
      {"h.eyJhIjoiPz8/In0.s", json{{"a", "???"}}},           // "+/" accepted too
      // UTF-16-LE and UTF-32-BE JSON of {"t":1}
      {"h.ewAiAHQAIgA6ADEAfQA.s", json{{"t", 1}}},
      {"h.AAAAewAAACIAAAB0AAAAIgAAADoAAAAxAAAAfQ.s", json{{"t", 1}}},
      {"h.77u_eyJ0IjoxfQ.s", json{{"t", 1}}},  // UTF-8 with a byte-order mark
  };
  for (const auto& c : cases) EXPECT_EQ(vyn::payload(c.token), c.claims) << c.token;
}

TEST(Payload, ClaimsNestedTooDeepAreNone) {
  // {"tier":"owner","x": [[[...]]]} some 100000 levels deep, three brackets to each base64 quantum.
  std::string token = "h.eyJ0aWVyIjoib3duZXIiLCJ4Ijog";
  // The text before the brackets fills whole base64 quanta, so each appended group decodes on its
  // own. Both loops add 100002 brackets, which keeps the JSON balanced and leaves depth as the
  // only reason to reject it.
  for (int i = 0; i < 33334; ++i) token += "W1tb";
  for (int i = 0; i < 33334; ++i) token += "XV1d";
  token += "fQ.s";
  // Even the tier claim, which comes before the nesting, is not returned.
  EXPECT_EQ(vyn::payload(token), json::object());
}

}  // namespace
