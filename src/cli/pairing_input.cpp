/*
 * Reads pairing text byte by byte, refuses it unless it is valid UTF-8, and trims it by whole code
 * points. That check matters to the trimming, whose decoder takes sequence lengths from lead bytes
 * without validating them.
 */
#include "cli/pairing_input.hpp"

#include <cerrno>

namespace quorvels {

bool is_valid_utf8(std::string_view s) { return display_lossy(s) == s; }

Result<std::string> read_pairing_text(std::FILE* in, bool whole) {
  std::string text;
  while (true) {
    int c = std::getc(in);
    if (c == EOF) {
      if (std::ferror(in)) {
        if (errno == EINTR) {
          // An interrupted read is retried with the text so far kept; the error flag must be
          // cleared first because it stays set.
          std::clearerr(in);
          continue;
        }
        return Error::from_errno(errno);
      }
      break;
    }
    text.push_back(static_cast<char>(c));
    if (!whole && c == '\n') break;
  }
  if (!is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return text;
}

namespace {

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point starting at `i`; sets `len`.
uint32_t decode_at(std::string_view s, size_t i, size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return len = 1, c;
  len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
  // The mask keeps the lead byte's payload bits. For E3 80 80, len is 3 and the mask 0x0F, giving
  // 3, then 0xC0, then 0x3000, which counts as white space.
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
  return cp;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len = 1;
    if (!is_white_space(decode_at(s, start, len))) break;
    start += len;
  }
  size_t end = s.size();
  while (end > start) {
    // Steps back over continuation bytes to a lead byte, so the cut never splits a character.
    size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(s[begin]) & 0xC0) == 0x80) --begin;
    size_t len = 1;
    if (!is_white_space(decode_at(s, begin, len))) break;
    end = begin;
  }
  return s.substr(start, end - start);
}

}  // namespace quorvels
