/*
 * Checks the code that sets IsPromoted to 1 on a user's notification icon entries whose executable
 * has a given file name. FakeHive takes the place of the registry: tests fill it with entries,
 * promote_entries opens the settings key, walks its subkeys and reads and writes values through
 * it, and the tests then inspect what was opened and written. Flags on the hive and its entries
 * make single steps fail, which separates expected OS errors from unexpected ones. Logs collects
 * the reported lines.
 */
#include <gtest/gtest.h>

#include <cwctype>
#include <map>
#include <set>
#include <stdexcept>

#include "vyn_winsvc/os_error.h"
#include "vyn_winsvc/promote_logic.h"

using namespace vyn_winsvc;

namespace {

const std::wstring kSid = L"S-1-5-21-1-2-3-1001";
// Built from kSid, which therefore has to be defined above it in this file.
const std::wstring kRoot = kSid + L"\\Control Panel\\NotifyIconSettings";

// HKEY_USERS in memory: keys by full path, entries in creation order.
struct FakeHive : UsersHive {
  struct Entry {
    std::map<std::wstring, RegValue> values;
    bool read_only = false;     // opening it for writing is refused
    bool refuse_write = false;  // the write itself is refused
    bool explode = false;       // reading it fails in a way that is no OS error
  };
  bool has_root = true;
  std::vector<std::pair<std::wstring, Entry>> entries;
  // Keys now open, with their paths. Tests expect it to be empty after a call, which shows that
  // each opened key was closed, on the error paths as well.
  std::map<void*, std::wstring> open_keys;
  std::vector<std::wstring> opened;
  std::vector<std::wstring> written;
  // Index at which subkey throws; -1 matches no index, so enumeration works by default.
  int fail_enum_at = -1;
  int next = 1;

  // The reference points into the vector and is valid only until the next add, so callers fill the
  // entry at once.
  Entry& add(const std::wstring& name) { return entries.emplace_back(name, Entry{}).second; }
  Entry* find(const std::wstring& path) {
    for (auto& [name, e] : entries)
      if (kRoot + L"\\" + name == path) return &e;
    return nullptr;
  }

  Key open(const std::wstring& path, bool writable) override {
    // Recorded before any refusal, so opened lists attempts and not just successes.
    opened.push_back(path);
    if (path == kRoot) {
      // Asking for the settings key with write access fails as if it were absent, so the walk must
      // open it for reading only.
      if (!has_root || writable) throw OsError(2, "not found");
    } else {
      Entry* e = find(path);
      if (!e) throw OsError(2, "not found");
      if (writable && e->read_only) throw OsError(5, "access denied");
    }
    // Handles count up from 1, so none is null and a closed one is not handed out again.
    Key k = reinterpret_cast<Key>(static_cast<std::intptr_t>(next++));
    open_keys[k] = path;
    return k;
  }
  void close(Key key) noexcept override { open_keys.erase(key); }
  std::optional<std::wstring> subkey(Key key, unsigned index) override {
    EXPECT_EQ(open_keys.at(key), kRoot);
    if (static_cast<int>(index) == fail_enum_at) throw OsError(1, "enumeration failed");
    if (index >= entries.size()) return std::nullopt;
    return entries[index].first;
  }
  RegValue query(Key key, const std::wstring& name) override {
    Entry* e = find(open_keys.at(key));
    // Thrown as a plain runtime_error, not an OsError, to reach the handling of unexpected
    // failures.
    if (e->explode) throw std::runtime_error("hive is corrupt");
    auto it = e->values.find(name);
    if (it == e->values.end()) throw OsError(2, "no such value");
    return it->second;
  }
  void set_dword(Key key, const std::wstring& name, std::uint32_t value) override {
    Entry* e = find(open_keys.at(key));
    // Refusal comes before the value changes and before the path is recorded, so written holds
    // successful writes only.
    if (e->refuse_write) throw OsError(5, "access denied");
    e->values[name] = RegValue{RegValue::dword, L"", value};
    written.push_back(open_keys.at(key));
  }
  std::wstring lower(const std::wstring& s) override {
    std::wstring out = s;
    for (auto& c : out) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return out;
  }
};

RegValue text(const std::wstring& s) { return {RegValue::text, s, 0}; }
RegValue number(std::uint64_t n) { return {RegValue::dword, L"", n}; }
RegValue qword(std::uint64_t n) { return {RegValue::qword, L"", n}; }
RegValue other() { return {RegValue::other, L"", 0}; }

struct Logs {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    // The function holds a pointer to this object, so the Logs must outlive the call it is given
    // to.
    return [this](const std::string& s) { lines.push_back(s); };
  }
};

}  // namespace

TEST(PromoteFileName, LastPartAfterEitherSeparatorAndDrive) {
  // Either slash ends a directory and a drive's colon counts as a separator too, so "C:agent.exe"
  // gives "agent.exe". A path that ends in a separator has an empty name.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"C:\\Program Files\\VYN\\agent.exe", L"agent.exe"},
      {L"D:/tools/agent.exe", L"agent.exe"},
      {L"C:\\x/y\\agent.exe", L"agent.exe"},
      {L"C:agent.exe", L"agent.exe"},
      {L"agent.exe", L"agent.exe"},
      {L"C:\\dir\\", L""},
      {L"", L""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(path_file_name(path), name);
}

// Only a dword of exactly 1 counts as already promoted: the text "1", a qword 1, another kind and
// a dword 2 are each overwritten. An entry without a text path, or with another file name, is left
// alone. The two entries that refuse the write come before "drive-only", which must still be
// promoted, so an OS error on one entry skips just that entry.
TEST(Promote, PromotesEveryMatchingEntryUnlessAlreadyOne) {
  FakeHive hive;
  struct Seed {
    const wchar_t* name;
    std::optional<RegValue> exe, promoted;
    bool read_only = false, refuse_write = false;
    bool expect_write;
  } seeds[] = {
      {L"upper", text(L"C:\\Program Files\\VYN\\AGENT.EXE"), number(0), false, false, true},
      {L"other-folder", text(L"D:/old/install/Agent.exe"), std::nullopt, false, false, true},
      {L"text-one", text(L"C:\\VYN\\agent.exe"), text(L"1"), false, false, true},
      {L"other-kind", text(L"C:\\VYN\\agent.exe"), other(), false, false, true},
      {L"already", text(L"C:\\VYN\\agent.exe"), number(1), false, false, false},
      {L"qword-one", text(L"C:\\VYN\\agent.exe"), qword(1), false, false, true},
      {L"no-path", std::nullopt, number(0), false, false, false},
      {L"path-not-text", other(), number(0), false, false, false},
      {L"denied", text(L"C:\\VYN\\agent.exe"), number(0), true, false, false},
      {L"refused", text(L"C:\\VYN\\agent.exe"), number(0), false, true, false},
      {L"someone-else", text(L"C:\\Other\\notagent.exe"), number(0), false, false, false},
      {L"suffix", text(L"C:\\VYN\\agent.exe.old"), number(0), false, false, false},
      {L"drive-only", text(L"C:agent.exe"), number(2), false, false, true},
  };
  for (const auto& s : seeds) {
    auto& e = hive.add(s.name);
    // An absent optional leaves the value out altogether, so query reports it as not found.
    if (s.exe) e.values[L"ExecutablePath"] = *s.exe;
    if (s.promoted) e.values[L"IsPromoted"] = *s.promoted;
    e.read_only = s.read_only;
    e.refuse_write = s.refuse_write;
  }
  Logs logs;
  promote_entries(hive, kSid, L"agent.exe", logs.fn());

  std::set<std::wstring> expected;
  for (const auto& s : seeds)
    if (s.expect_write) expected.insert(kRoot + L"\\" + s.name);
  EXPECT_EQ(std::set<std::wstring>(hive.written.begin(), hive.written.end()), expected);
  // The set above would hide an entry written twice; comparing the counts shows it.
  EXPECT_EQ(hive.written.size(), expected.size());
  for (const auto& s : seeds) {
    if (!s.expect_write) continue;
    const RegValue v = hive.find(kRoot + L"\\" + s.name)->values.at(L"IsPromoted");
    EXPECT_EQ(v.kind, RegValue::dword);
    EXPECT_EQ(v.num, 1u);
  }
  // Refused entries are expected in normal use and produce no log line.
  EXPECT_TRUE(logs.lines.empty());
  EXPECT_TRUE(hive.open_keys.empty());

  // A second call finds nothing left to write.
  hive.written.clear();
  promote_entries(hive, kSid, L"AGENT.exe", logs.fn());
  // Promoted entries now hold a dword 1, and "denied" and "refused" still fail, so no write gets
  // recorded.
  EXPECT_TRUE(hive.written.empty());
}

TEST(Promote, NothingWithoutSidOrSettingsKey) {
  Logs logs;
  FakeHive no_sid;
  no_sid.add(L"a").values[L"ExecutablePath"] = text(L"agent.exe");
  promote_entries(no_sid, L"", L"agent.exe", logs.fn());
  // An empty SID must stop the call before it touches the hive, although a matching entry is
  // there.
  EXPECT_TRUE(no_sid.opened.empty());

  FakeHive no_root;
  no_root.has_root = false;
  promote_entries(no_root, kSid, L"agent.exe", logs.fn());
  EXPECT_EQ(no_root.opened, std::vector<std::wstring>{kRoot});
  EXPECT_TRUE(logs.lines.empty());
}

TEST(Promote, FailedEnumerationEndsTheWalk) {
  FakeHive hive;
  for (const wchar_t* n : {L"a", L"b", L"c"}) hive.add(n).values[L"ExecutablePath"] = text(L"agent.exe");
  // Entry "a" at index 0 is still promoted; the OsError at index 1 ends the walk quietly, so "b"
  // and "c" stay as they were.
  hive.fail_enum_at = 1;
  Logs logs;
  promote_entries(hive, kSid, L"agent.exe", logs.fn());
  EXPECT_EQ(hive.written, std::vector<std::wstring>{kRoot + L"\\a"});
  EXPECT_TRUE(logs.lines.empty());
  EXPECT_TRUE(hive.open_keys.empty());
}

TEST(Promote, UnexpectedErrorIsLoggedOnceAndEndsTheCall) {
  FakeHive hive;
  for (const wchar_t* n : {L"a", L"b", L"c"}) hive.add(n).values[L"ExecutablePath"] = text(L"agent.exe");
  // This is "b": "a" is written before it, and "c" after it is never reached. Unlike an OsError,
  // this failure stops the whole call and is logged.
  hive.entries[1].second.explode = true;
  Logs logs;
  promote_entries(hive, kSid, L"agent.exe", logs.fn());
  EXPECT_EQ(logs.lines, std::vector<std::string>{"Tray icon promote: hive is corrupt"});
  EXPECT_EQ(hive.written, std::vector<std::wstring>{kRoot + L"\\a"});
  EXPECT_TRUE(hive.open_keys.empty());

  // Without a log nothing is reported and nothing escapes.
  hive.written.clear();
  // "b" still throws, so this call takes the same error path, now with an empty log function that
  // must not be called.
  EXPECT_NO_THROW(promote_entries(hive, kSid, L"agent.exe", nullptr));
  EXPECT_TRUE(hive.open_keys.empty());
}
