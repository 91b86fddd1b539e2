// The URL host parser: domains (with IDNA through libidn2), IPv4 addresses in
// all their number forms, IPv6 addresses and opaque hosts.
#include "platform/url_host.hpp"
#include "platform/text.hpp"

#include <idn2.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

namespace quorvels::url_detail {

namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
uint32_t hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  return (ascii_lower(c) - 'a') + 10;
}

// Code points that no host may contain.
bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':':
    case '<': case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Code points that no domain may contain, on top of the host ones.
bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) append_utf8(out, c);
  return out;
}

// --- IPv6 -------------------------------------------------------------------

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::u32string_view input) {
  Ipv6 address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> char32_t { return i < input.size() ? input[i] : char32_t(-1); };
  const char32_t eof = char32_t(-1);

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != eof) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    uint32_t value = 0;
    size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(at(p))) {
      value = value * 0x10 + hex_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != eof) {
        std::optional<uint32_t> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          uint32_t number = at(p) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == eof) return std::nullopt;
    } else if (at(p) != eof) {
      return std::nullopt;
    }
    address[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Lower-case hex pieces; the first longest run of two or more zero pieces
// becomes "::".
std::string serialize_ipv6(const Ipv6& address) {
  std::optional<size_t> compress;
  size_t best_len = 1;
  for (size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      compress = i;
    }
    i = j;
  }
  static const char* digits = "0123456789abcdef";
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    if (compress == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string hex;
    uint16_t v = address[i];
    do {
      hex.insert(hex.begin(), digits[v & 0xF]);
      v >>= 4;
    } while (v != 0);
    out += hex;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// --- IPv4 -------------------------------------------------------------------

// An IPv4 number: decimal, "0x" hex or "0" octal; an empty hex or octal tail
// is zero. Values past 2^32 saturate (they are rejected later anyway).
std::optional<uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  uint64_t radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  uint64_t value = 0;
  for (char ch : input) {
    char32_t c = static_cast<unsigned char>(ch);
    uint64_t digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (radix == 10 && is_ascii_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > (uint64_t(1) << 40)) value = uint64_t(1) << 40;
  }
  return value;
}

std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// True when the last label (ignoring one trailing dot) is a number, which
// makes the whole host an IPv4 address or an error.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Error("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return Error("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Error("invalid IPv4 address");
  }
  uint64_t limit = uint64_t(1) << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Error("invalid IPv4 address");
  uint64_t ipv4 = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((ipv4 >> shift) & 0xFF);
  }
  return out;
}

// --- Domains ----------------------------------------------------------------

bool is_label_separator(char32_t c) { return c == '.' || c == 0x3002 || c == 0xFF0E || c == 0xFF61; }

bool starts_with_xn(std::u32string_view label) {
  return label.size() >= 4 && ascii_lower(label[0]) == 'x' && ascii_lower(label[1]) == 'n' &&
         label[2] == '-' && label[3] == '-';
}

// Deviation characters: UTS #46's two processings treat them differently,
// and the joiner rules concern two of them.
bool is_deviation(char32_t c) { return c == 0xDF || c == 0x3C2 || c == 0x200C || c == 0x200D; }

// Code points that are, or map to, right-to-left letters or Arabic digits:
// a label with one of them needs the bidi rule. A superset is harmless.
bool may_be_right_to_left(char32_t c) {
  return (c >= 0x0590 && c <= 0x08FF) || (c >= 0x2135 && c <= 0x2138) ||
         (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
         (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

int idn2_label(const std::string& label, int flags, std::string& out) {
  uint8_t* result = nullptr;
  int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(label.c_str()), &result, flags);
  if (rc == IDN2_OK) out = reinterpret_cast<const char*>(result);
  idn2_free(result);
  return rc;
}

Error idna_error(int rc) {
  return Error(std::string(idn2_strerror(rc))).context("invalid international domain name");
}

// UTS #46 ToASCII of one label that is not plain ASCII, with the options
// the URL Standard asks for (non-transitional, CheckBidi, CheckJoiners, no
// CheckHyphens, no STD3 rules, no DNS length limits).
//
// libidn2 has no switch for exactly that. Its non-transitional lookup adds
// IDNA2008's own rules, which refuse symbols that UTS #46 allows (U+2603,
// U+2665); its transitional lookup applies the UTS #46 table alone but maps
// the deviation characters away and skips the joiner and bidi rules. The
// two agree on labels without deviation and right-to-left characters, so
// those take the transitional lookup and the rest the non-transitional one.
//
// libidn2 always checks hyphens (positions 3-4, first, last). '+' has the
// bidi class of '-' and is as valid when STD3 rules are off, so a label that
// fails only on its hyphens is converted with '+' in their place and the
// hyphens are put back: Punycode keeps the ASCII characters in order and its
// deltas are letters and digits only.
Result<std::string> label_to_ascii(std::u32string_view label) {
  for (char32_t c : label) {
    if (c == 0) return Error("forbidden host code point");
  }
  std::string utf8 = to_utf8(label);
  const bool punycode = starts_with_xn(label);
  std::u32string content(label);
  if (punycode) {
    std::string lower;
    for (char32_t c : label) append_utf8(lower, ascii_lower(c));
    char* decoded = nullptr;
    int rc = idn2_to_unicode_8z8z(lower.c_str(), &decoded, 0);
    if (rc != IDN2_OK) return idna_error(rc);
    content = utf8_to_code_points(decoded);
    idn2_free(decoded);
  }
  bool strict = false;
  for (char32_t c : content) strict = strict || is_deviation(c) || may_be_right_to_left(c);
  const int flags = IDN2_NFC_INPUT | (strict ? IDN2_NONTRANSITIONAL : IDN2_TRANSITIONAL);

  std::string out;
  int rc = idn2_label(utf8, flags, out);
  if ((rc == IDN2_2HYPHEN || rc == IDN2_HYPHEN_STARTEND) && !strict && !punycode &&
      utf8.find('+') == std::string::npos) {
    size_t hyphens = 0;
    for (char& ch : utf8) {
      if (ch == '-') {
        ch = '+';
        ++hyphens;
      }
    }
    // The output check of the A-label round trip knows nothing of '+'.
    rc = idn2_label(utf8, flags | IDN2_NO_ALABEL_ROUNDTRIP, out);
    size_t pluses = 0;
    for (char& ch : out) {
      if (ch == '+') {
        ch = '-';
        ++pluses;
      }
    }
    if (rc == IDN2_OK && pluses != hyphens) rc = IDN2_2HYPHEN;
  }
  if (rc != IDN2_OK) return idna_error(rc);
  return out;
}

// Domain to ASCII. All-ASCII input is only lowered, Punycode labels
// included, as browsers do; anything else goes through UTS #46 label by
// label (so that VerifyDnsLength stays off for the domain as a whole).
Result<std::string> domain_to_ascii(std::u32string_view domain) {
  bool ascii = true;
  for (char32_t c : domain) ascii = ascii && c < 0x80;
  std::string result;
  if (ascii) {
    for (char32_t c : domain) result += static_cast<char>(ascii_lower(c));
  } else {
    size_t start = 0;
    for (size_t i = 0; i <= domain.size(); ++i) {
      if (i < domain.size() && !is_label_separator(domain[i])) continue;
      std::u32string_view label = domain.substr(start, i - start);
      bool plain = !starts_with_xn(label);
      for (char32_t c : label) plain = plain && c < 0x80;
      if (plain) {
        for (char32_t c : label) result += static_cast<char>(ascii_lower(c));
      } else {
        QR_TRY(std::string ascii_label, label_to_ascii(label));
        result += ascii_label;
      }
      if (i < domain.size()) result += '.';
      start = i + 1;
    }
  }
  if (result.empty()) return Error("empty host");
  for (char c : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) {
      return Error("forbidden host code point");
    }
  }
  return result;
}

Result<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return Error("forbidden host code point");
    append_percent_encoded(out, c, EncodeSet::c0_control);
  }
  return out;
}

}  // namespace

Result<std::string> parse_host(std::string_view input, bool is_opaque) {
  std::u32string cps = utf8_to_code_points(input);
  if (!cps.empty() && cps.front() == '[') {
    if (cps.size() < 2 || cps.back() != ']') return Error("invalid IPv6 address");
    auto address = parse_ipv6(std::u32string_view(cps).substr(1, cps.size() - 2));
    if (!address) return Error("invalid IPv6 address");
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(cps);
  std::u32string domain = utf8_to_code_points(percent_decode(input));
  QR_TRY(std::string ascii_domain, domain_to_ascii(domain));
  if (ends_in_a_number(ascii_domain)) return parse_ipv4(ascii_domain);
  return ascii_domain;
}

}  // namespace quorvels::url_detail
