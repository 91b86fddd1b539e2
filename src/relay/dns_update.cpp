/*
 * Reads the TSIG key shared with a DNS primary, builds signed UPDATE messages and checks the
 * answers to them. read_tsig_key_file() passes a file's text to parse_tsig_key(), which works on
 * the tokens from tokenize(). build_update() turns a batch into one message and returns its bytes
 * with the id and MAC, and check_update_answer() needs that same result and the same key to match
 * an answer to its request. ldns does the encoding and signing; the functions keep no state
 * between calls.
 */
#include "relay/dns_update.hpp"

#include <ldns/ldns.h>
#include <sodium.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <iterator>

#include <fmt/format.h>

#include "relayproto/dns_record.hpp"

namespace quorvels::relay {

namespace {

// parse_tsig_key() refuses other algorithms, so signing can use this constant.
constexpr const char* TSIG_ALGORITHM = "hmac-sha256.";
// Seconds the primary's clock may differ from ours (RFC 8945 recommends 300).
constexpr uint16_t TSIG_FUDGE = 300;
// Counts decoded bytes, not base64 characters: 16 bytes are 24 characters with padding.
constexpr size_t MIN_SECRET_BYTES = 16;

// The tokens of a BIND configuration clause: words, quoted strings and the
// punctuation { } ;, comments dropped.
struct Token {
  // Quoting is remembered so that a quoted "{" is text rather than punctuation, and a quoted "key"
  // does not pass for the keyword.
  enum Kind { word, quoted, punct } kind = word;
  std::string text;
};

Result<std::vector<Token>> tokenize(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < s.size() && s[i + 1] == '/')) {
      while (i < s.size() && s[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      if (end == std::string_view::npos) return Error("unterminated /* comment");
      i = end + 2;
    } else if (c == '{' || c == '}' || c == ';') {
      out.push_back({Token::punct, std::string(1, c)});
      ++i;
    } else if (c == '"') {
      // There are no escapes: a backslash is an ordinary character and the next quote ends the
      // string.
      const size_t end = s.find('"', i + 1);
      if (end == std::string_view::npos) return Error("unterminated quoted string");
      out.push_back({Token::quoted, std::string(s.substr(i + 1, end - i - 1))});
      i = end + 1;
    } else {
      size_t j = i;
      // A slash does not end a word, since base64 uses it: ab//cd stays one token, and "//" opens
      // a comment only where a token could start. The branches above took the characters that stop
      // this loop, so a word has at least one character and i moves on.
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) && s[j] != '{' && s[j] != '}' &&
             s[j] != ';' && s[j] != '"' && s[j] != '#') {
        ++j;
      }
      out.push_back({Token::word, std::string(s.substr(i, j - i))});
      i = j;
    }
  }
  return out;
}

// False past the end, so the parser can probe positions ahead without checking the size first.
bool is_punct(const std::vector<Token>& t, size_t i, char c) {
  return i < t.size() && t[i].kind == Token::punct && t[i].text[0] == c;
}

bool valid_key_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
// The deep variant frees the records along with the list; the plain one would leak them.
struct RrListFree {
  void operator()(ldns_rr_list* l) const { ldns_rr_list_deep_free(l); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RrListPtr = std::unique_ptr<ldns_rr_list, RrListFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

// ldns returns a heap string that the caller must free; std::free also accepts the null that leads
// to the numeric fallback.
std::string rcode_name(ldns_pkt_rcode rcode) {
  char* s = ldns_pkt_rcode2str(rcode);
  std::string out = s ? s : fmt::format("rcode {}", static_cast<int>(rcode));
  std::free(s);
  return out;
}

// Adds the root dot only when it is missing, as a doubled dot would make an empty label.
std::string absolute(std::string_view name) {
  std::string out(name);
  if (!out.ends_with('.')) out += '.';
  return out;
}

}  // namespace

Result<TsigKey> parse_tsig_key(std::string_view text) {
  QR_TRY(std::vector<Token> t, tokenize(text));
  // key NAME { statements } ;
  if (t.empty() || t[0].kind != Token::word || t[0].text != "key") {
    return Error("expected a key clause: key \"name\" { algorithm hmac-sha256; secret \"...\"; };");
  }
  if (t.size() < 2 || t[1].kind == Token::punct) return Error("the key clause has no name");
  TsigKey key;
  key.name = t[1].text;
  // Stored without the final dot; absolute() adds it back for signing and checking.
  if (key.name.ends_with('.')) key.name.pop_back();
  if (!valid_key_name(key.name)) return Error("the key name may hold only letters, digits, '-', '_' and dots");
  if (!is_punct(t, 2, '{')) return Error("expected '{' after the key name");
  std::string algorithm;
  bool have_secret = false;
  size_t i = 3;
  // Each statement is three tokens: keyword, value and ';'. For a clause with algorithm and
  // secret, i goes 3, 6, 9 and stops at '}'; the ';' at 10 must then be the last of 11 tokens.
  // When a statement is repeated, the later value wins.
  while (i < t.size() && !is_punct(t, i, '}')) {
    if (t[i].kind != Token::word || i + 1 >= t.size() || t[i + 1].kind == Token::punct || !is_punct(t, i + 2, ';')) {
      return Error("expected 'algorithm NAME;' or 'secret \"BASE64\";' inside the key clause");
    }
    if (t[i].text == "algorithm") {
      algorithm = t[i + 1].text;
    } else if (t[i].text == "secret") {
      key.secret = t[i + 1].text;
      have_secret = true;
    } else {
      return Error(fmt::format("unknown statement '{}' in the key clause", t[i].text));
    }
    i += 3;
  }
  if (i >= t.size()) return Error("the key clause has no closing '}'");
  if (!is_punct(t, i + 1, ';')) return Error("expected ';' after the key clause's '}'");
  if (i + 2 != t.size()) return Error("exactly one key clause expected");
  // DNS names ignore case, so "HMAC-SHA256." is accepted as hmac-sha256.
  for (char& c : algorithm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (algorithm.ends_with('.')) algorithm.pop_back();
  if (algorithm.empty()) return Error("the key clause names no algorithm");
  if (algorithm != "hmac-sha256") {
    return Error(fmt::format("algorithm '{}' is not supported: use hmac-sha256", algorithm));
  }
  if (!have_secret) return Error("the key clause has no secret");
  // Decoded only to check form and length; key.secret stays base64, which is what ldns takes. The
  // decoded bytes are shorter than the text, so this size is enough. With no end pointer given,
  // trailing characters that are not base64 make the call fail.
  std::vector<unsigned char> raw(key.secret.size());
  size_t raw_len = 0;
  if (sodium_base642bin(raw.data(), raw.size(), key.secret.data(), key.secret.size(), nullptr, &raw_len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    sodium_memzero(raw.data(), raw.size());
    return Error("the secret is not valid base64");
  }
  sodium_memzero(raw.data(), raw.size());
  if (raw_len < MIN_SECRET_BYTES) {
    return Error(fmt::format("the secret is too short: at least {} bytes", MIN_SECRET_BYTES));
  }
  return key;
}

Result<TsigKey> read_tsig_key_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::from_errno(errno).context(fmt::format("cannot read the TSIG key file {}", path));
  std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto key = parse_tsig_key(contents);
  // Wiped before the result is looked at, so that it happens on failure too.
  sodium_memzero(contents.data(), contents.size());
  if (!key) return std::move(key).error().context(fmt::format("invalid TSIG key file {}", path));
  return key;
}

// Gives each record a delete and an add under the same name. The server applies them in order, so
// the new TXT data replaces the old whether or not the name existed.
Result<SignedUpdate> build_update(std::string_view zone, const std::vector<RecordUpdate>& records,
                                  uint16_t message_id, const TsigKey& key) {
  RrListPtr updates(ldns_rr_list_new());
  if (!updates) return Error("out of memory");
  for (const RecordUpdate& r : records) {
    const std::string name = absolute(relayproto::dns_record_name(r.id, zone));
    // Delete the name's TXT RRset (class ANY, TTL 0, no data: RFC 2136 2.5.2)...
    ldns_rr* del = ldns_rr_new();
    ldns_rr_set_owner(del, ldns_dname_new_frm_str(name.c_str()));
    ldns_rr_set_type(del, LDNS_RR_TYPE_TXT);
    ldns_rr_set_class(del, LDNS_RR_CLASS_ANY);
    ldns_rr_set_ttl(del, 0);
    // ...then add the record (2.5.1).
    ldns_rr* add = ldns_rr_new();
    ldns_rr_set_owner(add, ldns_dname_new_frm_str(name.c_str()));
    ldns_rr_set_type(add, LDNS_RR_TYPE_TXT);
    ldns_rr_set_class(add, LDNS_RR_CLASS_IN);
    ldns_rr_set_ttl(add, relayproto::DNS_RECORD_TTL);
    for (auto piece : relayproto::split_txt(r.record)) {
      std::vector<uint8_t> str;
      str.reserve(piece.size() + 1);
      // A TXT string starts with its length in one byte, so a piece may hold at most 255 bytes:
      // 200 bytes become 201. ldns copies the buffer, which can then go out of scope.
      str.push_back(static_cast<uint8_t>(piece.size()));
      str.insert(str.end(), piece.begin(), piece.end());
      ldns_rr_push_rdf(add, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_STR, str.size(), str.data()));
    }
    // Neither record is in the list yet, so both are freed by hand here; once pushed, they belong
    // to the list.
    if (!ldns_rr_owner(del) || !ldns_rr_owner(add)) {
      ldns_rr_free(del);
      ldns_rr_free(add);
      return Error(fmt::format("not a valid DNS name: {}", name));
    }
    ldns_rr_list_push_rr(updates.get(), del);
    ldns_rr_list_push_rr(updates.get(), add);
  }
  const std::string zone_name = absolute(zone);
  ldns_rdf* zone_rdf = ldns_dname_new_frm_str(zone_name.c_str());
  if (!zone_rdf) return Error(fmt::format("not a valid zone name: {}", zone));
  // Takes zone_rdf; copies the lists.
  PktPtr pkt(ldns_update_pkt_new(zone_rdf, LDNS_RR_CLASS_IN, nullptr, updates.get(), nullptr));
  if (!pkt) return Error("cannot build the update message");
  // The signature covers the header and the records, so changes to the message must come before
  // signing.
  ldns_pkt_set_id(pkt.get(), message_id);
  ldns_pkt_set_rd(pkt.get(), false);
  const std::string key_name = absolute(key.name);
  // The last argument is the MAC of a request being answered; this is itself a request, so there
  // is none.
  if (ldns_status s = ldns_pkt_tsig_sign(pkt.get(), key_name.c_str(), key.secret.c_str(), TSIG_FUDGE, TSIG_ALGORITHM,
                                         nullptr);
      s != LDNS_STATUS_OK) {
    return Error(fmt::format("cannot sign the update: {}", ldns_get_errorstr_by_id(s)));
  }
  SignedUpdate out;
  out.message_id = message_id;
  ldns_rr* tsig = ldns_pkt_tsig(pkt.get());
  // TSIG data holds the algorithm, time, fudge and MAC in that order, hence index 3. The bytes are
  // kept in ldns's own form, length prefix included, because check_update_answer() rebuilds the
  // field from them.
  ldns_rdf* mac = tsig ? ldns_rr_rdf(tsig, 3) : nullptr;
  if (!mac) return Error("the signed update has no MAC");
  out.mac.assign(ldns_rdf_data(mac), ldns_rdf_data(mac) + ldns_rdf_size(mac));
  uint8_t* wire = nullptr;
  size_t size = 0;
  if (ldns_status s = ldns_pkt2wire(&wire, pkt.get(), &size); s != LDNS_STATUS_OK) {
    return Error(fmt::format("cannot encode the update: {}", ldns_get_errorstr_by_id(s)));
  }
  out.wire.assign(wire, wire + size);
  std::free(wire);
  // Over TCP a two-byte length precedes the message, which limits it to 65535 bytes.
  if (out.wire.size() > 65535) return Error("the update is larger than a DNS message may be");
  return out;
}

Status check_update_answer(std::span<const uint8_t> wire, const SignedUpdate& request, const TsigKey& key) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK) return Error("malformed answer");
  PktPtr pkt(raw);
  if (ldns_pkt_id(pkt.get()) != request.message_id) return Error("answer to another message");
  if (!ldns_pkt_qr(pkt.get()) || ldns_pkt_get_opcode(pkt.get()) != LDNS_PACKET_UPDATE) {
    return Error("not an answer to an update");
  }
  const ldns_pkt_rcode rcode = ldns_pkt_get_rcode(pkt.get());
  // The signature of an answer also covers the request's MAC, which ties it to this very update
  // and not just to the key.
  RdfPtr mac(ldns_rdf_new_frm_data(LDNS_RDF_TYPE_INT16_DATA, request.mac.size(), request.mac.data()));
  const std::string key_name = absolute(key.name);
  // Verified over the received bytes, and before the rcode is judged, so that a refusal can say
  // whether it was signed. Success needs both NOERROR and a valid signature.
  const bool signed_by_key = ldns_pkt_tsig(pkt.get()) &&
                             ldns_pkt_tsig_verify(pkt.get(), wire.data(), wire.size(), key_name.c_str(),
                                                  key.secret.c_str(), mac.get());
  if (rcode != LDNS_RCODE_NOERROR) {
    // A server that does not know our key cannot sign its refusal.
    return Error(fmt::format("the server answered {}{}", rcode_name(rcode),
                             signed_by_key ? "" : " (answer not signed with our key)"));
  }
  if (!signed_by_key) return Error("the answer is not signed with our TSIG key");
  return {};
}

}  // namespace quorvels::relay
