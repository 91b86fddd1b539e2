// The basic URL parser of the WHATWG URL Standard, its serialiser and the
// application/x-www-form-urlencoded parser.
//
// The parser walks the input's code points through these states (the
// standard's names), starting at "scheme start":
//
//   scheme start -> scheme -> (special: special authority slashes
//                              | same special scheme as base: special relative or authority
//                              | file: file | "/": path or authority | else: opaque path)
//   scheme start -> no scheme -> relative | file | fragment (base with an opaque path)
//   relative -> relative slash -> special authority ignore slashes -> authority
//   authority -> host -> port -> path start -> path -> query -> fragment
//   file -> file slash -> file host -> path start
//
// Only the URL itself comes out: validation errors that the standard lets a
// parser continue past are not reported, and failures carry a short reason.
#include "platform/url.hpp"

#include <array>

#include "platform/text.hpp"
#include "platform/url_host.hpp"

namespace quorvels {

namespace url_detail {

// Larger sets fall through to the smaller ones they contain, so the order of the cases matters.
// Controls, DEL and everything beyond ASCII belong to every set and are settled first. '%' enters
// only with the component set, so escapes already present in a path, query or userinfo pass
// through unchanged.
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c <= 0x1F || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::special_query:
      if (c == '\'') return true;
      [[fallthrough]];
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::form_urlencoded:
      if (c == '!' || (c >= '\'' && c <= ')') || c == '~') return true;
      [[fallthrough]];
    case EncodeSet::component:
      if ((c >= '$' && c <= '&') || c == '+' || c == ',') return true;
      [[fallthrough]];
    case EncodeSet::userinfo:
      if (c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
          c == '|') {
        return true;
      }
      [[fallthrough]];
    case EncodeSet::path:
      // The query case lies above, out of reach of the fall-through, hence the recursive call.
      return in_encode_set(c, EncodeSet::query) || c == '?' || c == '^' || c == '`' || c == '{' ||
             c == '}';
  }
  return true;
}

// Splits the value into a lead byte and six-bit continuation bytes: U+20AC becomes E2 82 AC. The
// value must not exceed 0x10FFFF, so END must not be passed.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Escapes the UTF-8 bytes one by one, so U+00E9 gives "%C3%A9". The plain branch can narrow to one
// char without loss because everything above 0x7E is in every set.
void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  static const char* digits = "0123456789ABCDEF";
  std::string bytes;
  append_utf8(bytes, c);
  for (unsigned char b : bytes) {
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

// Does not fail on ill-formed input: each broken sequence becomes one U+FFFD and decoding goes on.
// E2 82 41 gives U+FFFD and then 'A'.
std::u32string utf8_to_code_points(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  size_t i = 0;
  const size_t n = bytes.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b = byte(i);
    if (b < 0x80) {
      out += b;
      ++i;
      continue;
    }
    size_t len;
    char32_t c;
    // Bounds for the next continuation byte. The narrowed values apply to the second byte alone
    // and shut out overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4); the
    // loop then widens them again.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len; ++k) {
      if (i + k >= n) break;
      unsigned char t = byte(i + k);
      if (t < lo || t > hi) break;
      lo = 0x80;
      hi = 0xBF;
      c = (c << 6) | (t & 0x3F);
    }
    if (k == len) {
      out += c;
      i += len;
    } else {
      out += U'\uFFFD';
      // k counts the accepted bytes, lead included, so it is at least 1 and the loop moves on. The
      // byte that broke the sequence is read again as a possible start.
      i += k;
    }
  }
  return out;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A '%' without two hex digits after it is kept, so "%zz" and a final "%4" come out unchanged. The
// result is raw bytes and may not be valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_digit(text[i + 1]);
      int lo = hex_digit(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace url_detail

namespace {

using url_detail::append_percent_encoded;
using url_detail::append_utf8;
using url_detail::EncodeSet;

// Marks the end of the input. The decoder yields nothing this large, so no character can be
// mistaken for it.
constexpr char32_t END = char32_t(-1);

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

// The scheme's default port, or -1 for a scheme without one.
int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // No parsed port equals -1, so the port state keeps whatever number such a scheme was given.
  return -1;
}

// Compares exactly, which suffices for parsed URLs because the scheme is lowered as it is read.
// The answer decides, among other things, whether '\' acts as '/' and whether an empty host is an
// error in the host state.
bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(s[0])) &&
         (s[1] == ':' || s[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view s) {
  return is_windows_drive_letter(s) && s[1] == ':';
}

// Whether the code points from `pos` on start with "C:" or "C|" followed by
// the end or one of / \ ? #.
bool starts_with_windows_drive_letter(std::u32string_view s, size_t pos) {
  // Also covers `pos` at the very end, which the file slash state passes when nothing follows the
  // slash.
  if (pos + 2 > s.size()) return false;
  if (!is_ascii_alpha(s[pos]) || (s[pos + 1] != ':' && s[pos + 1] != '|')) return false;
  if (pos + 2 == s.size()) return true;
  char32_t c = s[pos + 2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

// Path encoding leaves '%' alone, so an escaped dot arrives here as "%2e" or "%2E" and must still
// count as a dot.
bool is_single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") ||
         ascii_iequals(s, "%2e%2e");
}

// Makes room for ".." or for a relative path that replaces the base's last segment. A file path
// that is just "C:" stays, so ".." cannot climb above the drive, and an empty path stays empty.
void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 &&
      is_normalized_windows_drive_letter(url.path[0])) {
    return;
  }
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// wherever they are.
std::u32string prepare_input(std::string_view input) {
  std::u32string cps = url_detail::utf8_to_code_points(input);
  size_t begin = 0, end = cps.size();
  while (begin < end && cps[begin] <= 0x20) ++begin;
  while (end > begin && cps[end - 1] <= 0x20) --end;
  std::u32string out;
  out.reserve(end - begin);
  // Dropping these before parsing lets the states step back and look ahead by plain index, with no
  // gaps to allow for.
  for (size_t i = begin; i < end; ++i) {
    char32_t c = cps[i];
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Counts the bytes that do not continue a sequence, which is right only for well-formed UTF-8 such
// as append_utf8 writes.
size_t count_code_points(std::string_view utf8) {
  size_t n = 0;
  for (unsigned char b : utf8) n += (b & 0xC0) != 0x80;
  return n;
}

}  // namespace

// Runs the state machine over the code points and then END, which lets each state finish what it
// has buffered. The loop moves `pointer` on after each pass, so a state that leaves its code point
// to the next one first steps back by one. `base` may be null; the states that read it unchecked
// are entered only after a null check.
Result<Url> parse_url(std::string_view raw_input, const Url* base) {
  const std::u32string input = prepare_input(raw_input);
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false;
  // Keeps the colons in "[::1]" from being taken for the start of a port.
  bool inside_brackets = false;
  // Stays set across later '@' signs, so "u:p@q@h" has the user "u" and the password "p%40q".
  bool password_token_seen = false;
  // Signed: some states step back to before the first code point.
  long pointer = 0;
  const long size = static_cast<long>(input.size());

  auto remaining_starts_with = [&](char32_t c) {
    return pointer + 1 < size && input[static_cast<size_t>(pointer + 1)] == c;
  };

  for (;; ++pointer) {
    const char32_t c = pointer < size ? input[static_cast<size_t>(pointer)] : END;
    // Computed before the switch, so it is out of date once a state sets the scheme in the same
    // pass; those places ask url.is_special() again.
    const bool special = url.is_special();
    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer += static_cast<char>(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += static_cast<char>(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          // A moved-from string has an unspecified value, and the next states expect an empty
          // buffer.
          buffer.clear();
          // "file" is special too, so it has to be tested before the special branches.
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            // Against an http base, "http:a" is a relative path; without such a base the same text
            // has "a" as its host.
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (remaining_starts_with('/')) {
            state = State::path_or_authority;
            // Skips the first '/', so the next state sees what follows it: a second '/' opens an
            // authority, anything else a path.
            ++pointer;
          } else {
            url.opaque_path = true;
            // The opaque path state appends to path[0], so that element must exist even if nothing
            // follows the colon.
            url.path.assign(1, std::string());
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // What looked like a scheme was not one, as in "a/b", so reading starts over; the loop
          // turns -1 into 0.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // An opaque path has no segments to resolve against, so such a base accepts nothing but a
        // new fragment.
        if (!base || (base->opaque_path && c != '#')) {
          return Error("relative URL without a base");
        }
        if (base->opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = true;
          url.path = base->path;
          url.query = base->query;
          url.fragment = std::string();
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        url.scheme = base->scheme;
        // `special` may still describe the empty scheme from before the copy above, so the URL is
        // asked again.
        if (c == '/' || (url.is_special() && c == '\\')) {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != END) {
            url.query.reset();
            // Resolving "c" against "/a/b" first leaves "/a", and the path state then adds "c" to
            // give "/a/c".
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (special && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A single slash keeps the base's host, port and credentials but none of its path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++pointer;
        } else {
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        // Swallows any further slashes, so four of them before a host read the same as two.
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        // Text counts as credentials only once an '@' follows it. The authority is therefore
        // scanned to its end here, and what comes after the last '@' is read a second time by the
        // host state.
        if (c == '@') {
          // The previous '@' turned out to belong to the credentials, so it is put back in escaped
          // form.
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char32_t cp : url_detail::utf8_to_code_points(buffer)) {
            // Only the first ':' separates user from password; later ones are escaped as "%3A".
            if (cp == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username, cp,
                                   EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Error("credentials without a host");
          pointer -= static_cast<long>(count_code_points(buffer)) + 1;
          buffer.clear();
          state = State::host;
        } else {
          append_utf8(buffer, c);
        }
        break;

      case State::host:
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return Error("empty host");
          QR_TRY(std::string host, url_detail::parse_host(buffer, !special));
          url.host = std::move(host);
          buffer.clear();
          state = State::port;
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --pointer;
          // Here an empty host is refused for special schemes only; in front of a port it is
          // refused for every scheme.
          if (special && buffer.empty()) return Error("empty host");
          QR_TRY(std::string host, url_detail::parse_host(buffer, !special));
          url.host = std::move(host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          append_utf8(buffer, c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == END || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          // A colon with no digits after it is accepted and leaves the port unset.
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Tested after each digit, so a long run of digits cannot overflow: the value never
              // passes 65535 * 10 + 9.
              if (port > 65535) return Error("invalid port number");
            }
            if (static_cast<int>(port) == default_port(url.scheme)) {
              // Dropping the default makes "http" with port 80 the same as "http" with no port.
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return Error("invalid port number");
        }
        break;

      case State::file:
        url.scheme = "file";
        // Empty rather than absent, which is what makes href write "//" for file URLs.
        url.host = std::string();
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          } else if (c != END) {
            url.query.reset();
            // "D|/x" names its own drive, so nothing of the base's path may stay in front of it;
            // other text replaces only the last segment.
            if (!starts_with_windows_drive_letter(input, static_cast<size_t>(pointer))) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            // A rooted path without a drive stays on the base's drive: "/x" against "/C:/a" gives
            // "/C:/x".
            if (!starts_with_windows_drive_letter(input, static_cast<size_t>(pointer)) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == END || c == '/' || c == '\\' || c == '?' || c == '#') {
          // The delimiter is left for the next state, whichever branch is taken.
          --pointer;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and starts the path.
            state = State::path;
          } else if (buffer.empty()) {
            url.host = std::string();
            state = State::path_start;
          } else {
            QR_TRY(std::string host, url_detail::parse_host(buffer, !special));
            // Stored as the empty host, so naming localhost and naming no host give the same
            // result.
            if (host == "localhost") host.clear();
            url.host = std::move(host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          append_utf8(buffer, c);
        }
        break;

      case State::path_start:
        if (special) {
          // A special URL always gets a path: even END is handed on, and the path state then adds
          // an empty segment, which prints as "/".
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != END) {
          state = State::path;
          // The leading slash is consumed here; left in place, it would add an empty segment at
          // the front.
          if (c != '/') --pointer;
        }
        break;

      case State::path:
        if (c == END || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          // Dots at the very end leave an empty segment so that the closing slash survives:
          // "/a/b/.." gives "/a/", while "/a/b/../c" gives "/a/c".
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot(buffer)) {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) {
              // Gives "C|" the form "C:", the only one that shorten_path and the file slash state
              // recognise as a drive.
              buffer[1] = ':';
            }
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?') {
            url.query = std::string();
            state = State::query;
          } else if (c == '#') {
            url.fragment = std::string();
            state = State::fragment;
          }
        } else {
          append_percent_encoded(buffer, c, EncodeSet::path);
        }
        break;

      case State::opaque_path:
        if (c == '?') {
          url.query = std::string();
          state = State::query;
        } else if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment is escaped so that
          // the path does not end in a space.
          if (remaining_starts_with('?') || remaining_starts_with('#')) {
            url.path[0] += "%20";
          } else {
            url.path[0] += ' ';
          }
        } else if (c != END) {
          append_percent_encoded(url.path[0], c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment = std::string();
          state = State::fragment;
        } else if (c != END) {
          // Each state that switches to query or fragment first sets that member to an empty
          // string, so the dereference holds a value.
          append_percent_encoded(*url.query, c,
                                 special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != END) append_percent_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Tested after the switch so that END gets its own pass. A state that stepped back is below
    // `size` again and the loop goes on.
    if (pointer >= size) break;
  }
  return url;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::pathname() const {
  // An opaque path is printed without the slash that goes before each segment of an ordinary one.
  if (opaque_path) return path.empty() ? std::string() : path[0];
  std::string out;
  for (const auto& segment : path) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  // Tests presence, not content: an empty host still prints "//".
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "/.//p" from reading back as a host.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::host_and_port() const {
  if (!host) return std::string();
  if (!port) return *host;
  return *host + ":" + std::to_string(*port);
}

std::string Url::hostname() const { return host.value_or(std::string()); }

std::string Url::port_text() const { return port ? std::to_string(*port) : std::string(); }

std::string Url::search() const {
  // A bare "?" counts as no query here, although href prints it; hash treats a bare "#" the same
  // way.
  if (!query || query->empty()) return std::string();
  return "?" + *query;
}

std::string Url::hash() const {
  if (!fragment || fragment->empty()) return std::string();
  return "#" + *fragment;
}

// Keeps the order and any duplicate names. Empty pieces are skipped and a missing '=' means an
// empty value, so "a=1&&b" gives ("a", "1") and ("b", "").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> out;
  auto decode = [](std::string_view bytes) {
    std::string plus_free(bytes);
    for (char& ch : plus_free) {
      // Has to come before percent-decoding, or a plus sent as "%2B" would turn into a space.
      if (ch == '+') ch = ' ';
    }
    std::string text;
    // Decoding the bytes and writing them again replaces ill-formed UTF-8 with U+FFFD.
    for (char32_t cp : url_detail::utf8_to_code_points(url_detail::percent_decode(plus_free))) {
      append_utf8(text, cp);
    }
    return text;
  };
  size_t start = 0;
  while (start <= input.size()) {
    size_t amp = input.find('&', start);
    if (amp == std::string_view::npos) amp = input.size();
    std::string_view sequence = input.substr(start, amp - start);
    // After the last piece this is size + 1, which ends the loop.
    start = amp + 1;
    if (sequence.empty()) continue;
    size_t eq = sequence.find('=');
    std::string_view name = sequence.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1);
    out.emplace_back(decode(name), decode(value));
  }
  return out;
}

std::string serialize_form_urlencoded(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  auto encode = [&out](std::string_view text) {
    for (char32_t cp : url_detail::utf8_to_code_points(text)) {
      // The space is in the encode set as well, so it must be caught first or it would come out as
      // "%20".
      if (cp == ' ') {
        out += '+';
      } else {
        append_percent_encoded(out, cp, EncodeSet::form_urlencoded);
      }
    }
  };
  for (const auto& [name, value] : pairs) {
    // Every pair writes at least its '=', so a non-empty `out` means that another pair came
    // before.
    if (!out.empty()) out += '&';
    encode(name);
    out += '=';
    encode(value);
  }
  return out;
}

}  // namespace quorvels
