// How the service and the tray write errors into their log lines.
#include "vyn_winsvc/error_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "vyn_winsvc/os_error.h"

using namespace vyn_winsvc;

namespace {
// Checks the two helpers that shape log text: error_kind names an exception's class, and
// without_inserts turns a Windows system message into one line.
struct AgentGone : std::runtime_error {
  AgentGone() : std::runtime_error("gone") {}
};
}  // namespace

TEST(ErrorText, KindIsTheClassNameWithoutItsNamespace) {
  EXPECT_EQ(error_kind(std::logic_error("x")), "logic_error");
  EXPECT_EQ(error_kind(std::length_error("x")), "length_error");
  EXPECT_EQ(error_kind(OsError(5, "Access is denied")), "OsError");
  // The reference keeps the temporary alive and has the base type, so only the run-time type can
  // give AgentGone.
  const std::runtime_error& base = AgentGone();
  EXPECT_EQ(error_kind(base), "AgentGone") << "the error's own kind, not the one it is caught as";
}

TEST(ErrorText, SystemMessagesLoseTheirUnfilledInserts) {
  // Inserts go with their format part, white space closes up and the final period is dropped.
  // "%10" goes whole, leaving no stray 0.
  const std::pair<std::wstring, std::wstring> cases[] = {
      {L"Bad EXE format for %1.\r\n", L"Bad EXE format for"},
      {L"%1 is not a valid Win32 application.\r\n", L"is not a valid Win32 application"},
      {L"The file %1 was %2!d! bytes, not %3!u!.", L"The file was bytes, not"},
      {L"Inserts %10 and %99 go too.", L"Inserts and go too"},
      {L"Line one.\r\nLine two %1.\r\n", L"Line one. Line two"},
      {L"Access is denied.\r\n", L"Access is denied"},
      {L"A lone % sign and 50%.", L"A lone % sign and 50%"},
      {L"%1", L""},
      {L"", L""},
  };
  for (const auto& [message, text] : cases)
    EXPECT_EQ(without_inserts(message), text) << std::string(message.begin(), message.end());
}
