/*
 * Pins down the text users see from the error type and its report, along with lossy UTF-8 display,
 * hex and socket address parsing. Errors are built from the inside out: a root message, then
 * context() calls that wrap it, and the report prints that chain from the outermost message down.
 * The parsers return results whose error messages are compared exactly, so rewording one breaks a
 * test here.
 */
#include "platform/report.hpp"

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "platform/hex.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels {
namespace {

TEST(ErrorReport, FormatsChainsByteForByte) {
  struct Case {
    Error error;
    std::string expected;
  };
  // The last context() call supplies the "Error:" line and the root message comes last. A single
  // cause is indented by four spaces without a number; two or more are numbered from 0. Further
  // lines of a message align with its first, at seven spaces when numbered and four when not.
  const Case cases[] = {
      {Error("target must be a loopback address"), "Error: target must be a loopback address\n"},
      {Error("Address already in use (os error 98)").context("failed to bind 127.0.0.1:8787; stop the local App Server first"),
       "Error: failed to bind 127.0.0.1:8787; stop the local App Server first\n"
       "\n"
       "Caused by:\n"
       "    Address already in use (os error 98)\n"},
      {Error("innermost").context("middle").context("outer"),
       "Error: outer\n\nCaused by:\n    0: middle\n    1: innermost\n"},
      {Error("line one\nline two").context("b").context("a"),
       "Error: a\n\nCaused by:\n    0: b\n    1: line one\n       line two\n"},
      {Error("line one\nline two").context("a"), "Error: a\n\nCaused by:\n    line one\n    line two\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_error_report(c.error), c.expected);
}

TEST(ErrorReport, IndicesStayRightAlignedPastNine) {
  Error e("c0");
  // Eleven wraps give twelve messages: c11 heads the report, c10 is cause 0 and c0 is cause 10.
  for (int i = 1; i <= 11; ++i) e = std::move(e).context("c" + std::to_string(i));
  std::string report = format_error_report(e);
  // Indices are padded to five columns, so one digit has four spaces before it and two digits have
  // three.
  EXPECT_NE(report.find("\n    0: c10\n"), std::string::npos);
  EXPECT_NE(report.find("\n   10: c0\n"), std::string::npos);
}

TEST(ErrorValues, OsErrorsCarryTheirDescription) {
  Error e = Error::from_errno(EACCES);
  EXPECT_EQ(e.message(), "Permission denied (os error 13)");
  EXPECT_EQ(e.os_error(), EACCES);
  // The chain counts both the new context and the original OS message.
  EXPECT_EQ(std::move(e).context("failed to read /x").chain().size(), 2u);
}

TEST(ErrorValues, CopiesOfResultBoolKeepTheirValueAndError) {
  Result<bool> no(false), failed(Error("broken"));
  Result<bool> no_copy = no;
  Result<bool> failed_copy = failed;
  EXPECT_TRUE(no_copy.ok());
  // A held false is a success, so the copy must keep it apart from both failure and true.
  EXPECT_FALSE(*no_copy);
  EXPECT_FALSE(failed_copy.ok());
  EXPECT_EQ(failed_copy.error().message(), "broken");
}

TEST(DisplayLossy, ReplacesInvalidUtf8) {
  EXPECT_EQ(display_lossy("plain/ascii"), "plain/ascii");
  EXPECT_EQ(display_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  // The literals are split because a following b would be read as another hex digit of the escape.
  EXPECT_EQ(display_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(display_lossy("\xC3"), "\xEF\xBF\xBD");
  // Checks only that the invalid lead byte is gone, leaving open how many replacement characters
  // stand in for the sequence.
  EXPECT_EQ(display_lossy("\xED\xA0\x80").find('\xED'), std::string::npos);  // a surrogate
}

TEST(Hex, EncodesLowerAndDecodesEitherCase) {
  const uint8_t bytes[] = {0x00, 0xAB, 0x7F, 0xFF};
  EXPECT_EQ(hex_encode(bytes), "00ab7fff");
  auto back = hex_decode("00AB7fFf");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, std::vector<uint8_t>(std::begin(bytes), std::end(bytes)));
  EXPECT_TRUE(hex_decode("").ok());
}

TEST(Hex, NamesTheProblem) {
  EXPECT_EQ(hex_decode("abc").error().message(), "odd number of digits");
  EXPECT_EQ(hex_decode("00zz").error().message(), "invalid character 'z' at position 2");
  // This text is odd in length and also has a bad character; the character is the one reported.
  EXPECT_EQ(hex_decode("0g0").error().message(), "invalid character 'g' at position 1");
  // A control character is named by its byte value, which keeps the newline itself out of the
  // message.
  EXPECT_EQ(hex_decode(std::string_view("0\n", 2)).error().message(), "invalid character byte 0x0a at position 1");
}

TEST(SocketAddrParse, AcceptsOnlyTheStandardForms) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  };
  // IPv6 needs brackets and IPv4 must not have them. Ports run from 0 to 65535, without a sign.
  // The shown form is normalised: 2001:db8:0:0:0:0:0:1 becomes 2001:db8::1, while an IPv4-mapped
  // address keeps its dotted tail.
  const Case cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787"},
      {"[::1]:9000", "[::1]:9000"},
      {"[::ffff:127.0.0.1]:1", "[::ffff:127.0.0.1]:1"},
      {"10.0.0.5:0", "10.0.0.5:0"},
      {"[2001:db8:0:0:0:0:0:1]:65535", "[2001:db8::1]:65535"},
      {"localhost:9000", nullptr},
      {"127.0.0.1", nullptr},
      {"127.0.0.1:", nullptr},
      {"127.0.0.1:65536", nullptr},
      {"127.0.0.1:-1", nullptr},
      {"127.0.0.1:+80", nullptr},
      {"127.1:80", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[::1]80", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"[fe80::1%eth0]:80", nullptr},
      {" 127.0.0.1:80", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto r = SocketAddr::parse(c.text);
    if (c.shown) {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(r->to_string(), c.shown);
    } else {
      EXPECT_FALSE(r.ok()) << c.text;
    }
  }
}

TEST(RequireLoopback, AcceptsAll127AndOnlyExactV6Loopback) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", true},      {"127.1.2.3:0", true},       {"127.255.255.255:1", true},
      {"[::1]:8080", true},          {"0.0.0.0:8787", false},     {"192.168.1.10:8787", false},
      {"[::]:8787", false},          {"[::ffff:127.0.0.1]:8787", false}, {"128.0.0.1:1", false},
      {"[::2]:1", false},            {"126.255.255.255:1", false},
  };
  for (const auto& c : cases) {
    auto addr = SocketAddr::parse(c.addr);
    // Each row has to parse, so a refusal below can come only from the loopback check.
    ASSERT_TRUE(addr.ok()) << c.addr;
    auto r = require_loopback(*addr, "listen address");
    EXPECT_EQ(r.ok(), c.loopback) << c.addr;
    if (r.ok()) {
      EXPECT_EQ(*r, *addr);
    } else {
      EXPECT_EQ(r.error().message(), "listen address must be a loopback address");
      // The refusal is a root error with no context wrapped around it.
      EXPECT_EQ(r.error().chain().size(), 1u);
    }
  }
}

}  // namespace
}  // namespace quorvels
