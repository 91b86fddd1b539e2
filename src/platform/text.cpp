/*
 * Turns untrusted bytes into text fit for logs and error messages, and supplies ASCII-only
 * trimming, lowering and comparison. The two log forms differ in what they keep: one flattens each
 * byte on its own, while the other decodes UTF-8 a sequence at a time and escapes what fails to
 * decode or could disturb a line. No state is shared between calls.
 */
#include "platform/text.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quorvels {

std::string printable(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  std::string out;
  for (char c : s.substr(0, 200)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

namespace {

// The length of the UTF-8 sequence at the start of `s` and its code point;
// 0 when it is not well formed (overlong, a surrogate, past U+10FFFF, cut).
size_t utf8_sequence(std::string_view s, char32_t& cp) {
  // `s` must not be empty. `cp` may be overwritten even when the result is 0, so callers check the
  // length first.
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: C0 80 decodes to 0, below 0x80, and is refused, while E2 82 AC
  // gives 0x20AC and passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool breaks_or_reorders(char32_t cp) {
  return (cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F || cp == 0x061C;
}

}  // namespace

std::string escaped(std::string_view s, size_t limit) {
  std::string out;
  out.reserve(std::min(s.size(), limit));
  size_t taken = 0;
  while (!s.empty()) {
    char32_t cp = 0;
    const size_t n = utf8_sequence(s, cp);
    // The limit counts input bytes, so escapes can make the output longer. A sequence that does
    // not fit whole is left out, never split.
    if (taken + std::max<size_t>(n, 1) > limit) {
      out += "...";
      break;
    }
    taken += std::max<size_t>(n, 1);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[0]));
      // Skipping a single byte lets decoding resume at the next one: E2 82 41 becomes \xe2\x82A.
      s.remove_prefix(1);
      continue;
    }
    if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || cp == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(cp));
    } else if (breaks_or_reorders(cp)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      out.append(s.substr(0, n));
    }
    s.remove_prefix(n);
  }
  return out;
}

std::string describe_char(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", u);
}

std::string_view trim(std::string_view s, std::string_view blanks) {
  const size_t first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  // The result views the storage of `s` and must not outlive it.
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // A negative char converts to a value far above 'Z', so the cast back restores the same byte.
  for (char& c : out) c = static_cast<char>(ascii_lower(c));
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvels
