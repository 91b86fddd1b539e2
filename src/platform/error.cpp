/*
 * Turns operating system failures into Error values and arbitrary bytes into valid UTF-8. Codes of
 * the system and generic categories go through from_errno, so their number stays readable from
 * os_error() after context is added.
 */
#include "platform/error.hpp"

#include <cstring>

namespace quorvels {

Error Error::from_errno(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  Error e(std::string(text) + " (os error " + std::to_string(errno_value) + ")");
  e.os_error_ = errno_value;
  return e;
}

Error Error::from_error_code(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  // Other categories number their errors independently of errno, so os_error() stays 0 here.
  return Error(ec.message());
}

std::string display_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    }
    bool valid = len != 0 && i + len <= s.size();
    // The mask keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and the loop then
    // makes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = len ? (c & (0x7F >> len)) : 0;
    size_t j = 1;
    for (; valid && j < len; ++j) {
      auto d = static_cast<unsigned char>(s[i + j]);
      if ((d & 0xC0) != 0x80) {
        valid = false;
        break;
      }
      cp = (cp << 6) | (d & 0x3F);
    }
    // Rejects overlong forms, surrogates and values past U+10FFFF: E0 80 80 decodes to 0, below
    // the minimum of 0x800, and becomes a single U+FFFD.
    if (valid && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) valid = false;
    if (valid) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Replace the maximal ill-formed prefix: at least one byte, plus the
      // continuation bytes that were consumed before the fault.
      i += std::max<size_t>(1, std::min(j, len ? j : 1));
    }
  }
  return out;
}

}  // namespace quorvels
