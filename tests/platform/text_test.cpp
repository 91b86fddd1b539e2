// Text from outside as logs and error reports show it.
#include <gtest/gtest.h>

#include <string>

#include "platform/text.hpp"

namespace quorvels {
namespace {

TEST(Escaped, OutsideTextStaysOnOneLineAndCannotDriveTheTerminal) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text as it is", "endpoint is not paired", "endpoint is not paired"},
      {"printable UTF-8 as it is", "Zugriff verweigert f\xc3\xbcr \xe6\x97\xa5\xe6\x9c\xac", "Zugriff verweigert f\xc3\xbcr \xe6\x97\xa5\xe6\x9c\xac"},
      {"line breaks and tabs", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"terminal escapes", "\x1b]0;PWNED\x07\x1b[2J", "\\x1b]0;PWNED\\x07\\x1b[2J"},
      {"DEL and a NUL", std::string("a\x7f" "b\0c", 5), "a\\x7fb\\x00c"},
      {"a backslash is doubled, so escapes cannot be forged", "\\x1b", "\\\\x1b"},
      {"invalid UTF-8 bytes", "\xff\xc3(\xe2\x82", "\\xff\\xc3(\\xe2\\x82"},
      {"overlong and surrogate forms", "\xc0\xaf \xed\xa0\x80", "\\xc0\\xaf \\xed\\xa0\\x80"},
      {"C1 controls", "a\xc2\x9b" "31m", "a\\u{9b}31m"},
      {"line separators and bidirectional overrides", "a\xe2\x80\xa8" "b\xe2\x80\xae" "c\xe2\x81\xa6",
       "a\\u{2028}b\\u{202e}c\\u{2066}"},
  };
  for (const auto& tc : cases) EXPECT_EQ(escaped(tc.in), tc.out) << tc.name;
}

TEST(Escaped, LongTextIsCutAtACharacterBoundary) {
  EXPECT_EQ(escaped(std::string(10, 'x'), 10), std::string(10, 'x'));
  // The dots come on top of the limit: 11 characters with a limit of 10 give 13.
  EXPECT_EQ(escaped(std::string(11, 'x'), 10), std::string(10, 'x') + "...");
  // A two-byte character that would end past the limit is left out whole.
  EXPECT_EQ(escaped("abcdefghi\xc3\xbc", 10), "abcdefghi...");
}

}  // namespace
}  // namespace quorvels
