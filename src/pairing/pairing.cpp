/*
 * Turns an endpoint address and an invite into one line of text and back. Encoding joins fixed
 * pieces, while parsing goes through the general URL parser and so also accepts extra slashes
 * around the path. The ticket functions work with the kind word in front, so encoding cuts it off
 * and parsing puts it back. The first failed check ends the parse with its own message.
 */
#include "pairing/pairing.hpp"

#include <fmt/format.h>

#include "pairing/ticket.hpp"
#include "platform/hex.hpp"
#include "platform/url.hpp"

namespace quorvels {

namespace {

constexpr std::string_view PREFIX = "quorvels://connect/endpoint/";
constexpr std::string_view INVITE_SEPARATOR = "?invite=";
constexpr std::string_view SCHEME = "quorvels";
constexpr std::string_view HOST = "connect";
constexpr std::string_view PATH_START = "endpoint/";
constexpr size_t INVITE_BYTES = 32;

}  // namespace

std::string Pairing::encode(const Pairing& pairing) {
  // The ticket text is "endpoint" + body; the code carries the body only.
  const std::string ticket = encode_ticket_text(pairing.addr);
  std::string out(PREFIX);
  // Appends from just after the 8-letter kind word to the end, so a ticket "endpointabc" adds
  // "abc".
  out.append(ticket, TICKET_KIND.size());
  out += INVITE_SEPARATOR;
  out += hex_encode(pairing.invite);
  return out;
}

Result<Pairing> Pairing::parse(std::string_view text) {
  auto url = parse_url(text);
  if (!url.ok()) return std::move(url).error().context("pairing code is not a valid URL");
  if (url->scheme != SCHEME || !url->host || *url->host != HOST) {
    return Error("pairing code must start with quorvels://connect/");
  }

  // The views trimmed and body point into this string, so it must stay alive until the ticket is
  // built.
  const std::string path = url->pathname();
  std::string_view trimmed = path;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // "endpoint/" with an empty body loses its final "/" to the trimming; it is
  // still the ticket form, and the empty ticket is then refused as invalid.
  std::string_view body;
  if (trimmed == TICKET_KIND) {
    body = {};
  } else if (trimmed.starts_with(PATH_START)) {
    // A path "/endpoint/abc/" is trimmed to "endpoint/abc" and leaves "abc" here.
    body = trimmed.substr(PATH_START.size());
  } else {
    return Error("pairing endpoint must use endpoint/<ticket>");
  }
  const std::string ticket = std::string(TICKET_KIND) + std::string(body);

  Pairing pairing;
  auto addr = decode_ticket_text(ticket);
  if (!addr.ok()) return std::move(addr).error().context("pairing endpoint is invalid");
  pairing.addr = std::move(addr).value();

  // Points into pairs, which therefore lives outside the loop and must not change before the hex
  // is decoded. The first parameter named invite wins and later ones are ignored.
  const std::string* invite_text = nullptr;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (url->query) pairs = parse_form_urlencoded(*url->query);
  for (const auto& [name, value] : pairs) {
    if (name == "invite") {
      invite_text = &value;
      break;
    }
  }
  if (invite_text == nullptr) return Error("pairing code has no invite");

  auto invite = hex_decode(*invite_text);
  if (!invite.ok()) return std::move(invite).error().context("pairing invite is invalid");
  // Must come before the copy, which would otherwise write past the fixed array or leave part of
  // it zero.
  if (invite->size() != INVITE_BYTES) return Error(fmt::format("pairing invite must be {} bytes", INVITE_BYTES));
  std::copy(invite->begin(), invite->end(), pairing.invite.begin());
  return pairing;
}

}  // namespace quorvels
