/*
 * Turns a zone name and an endpoint id into the DNS name of a record, and cuts the record's bytes
 * into TXT strings. normalise_dns_zone has to come first: dns_record_name pastes its zone in
 * unchecked, so length and spelling are settled before it. split_txt is independent of both and
 * returns views into the caller's bytes, which must outlive them.
 */
#include "relayproto/dns_record.hpp"

#include <fmt/format.h>

#include "platform/base32.hpp"

namespace quorvels::relayproto {

namespace {

// A name's presentation form may be at most 253 characters (255 bytes on the
// wire); the record's own labels take this much of it.
constexpr size_t RECORD_LABELS = DNS_RECORD_LABEL.size() + 1 + 52 + 1;
constexpr size_t MAX_NAME = 253;
constexpr size_t MAX_LABEL = 63;

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

Result<std::string> normalise_dns_zone(std::string_view zone) {
  // One dot goes; a second, as in "a..", fails the last label check below.
  if (zone.ends_with('.')) zone.remove_suffix(1);
  if (zone.empty()) return Error("empty zone name");
  // RECORD_LABELS is 9 + 1 + 52 + 1 = 63, which leaves the zone 190 characters.
  if (zone.size() + RECORD_LABELS > MAX_NAME) {
    return Error(fmt::format("zone name too long: {} characters, at most {}", zone.size(), MAX_NAME - RECORD_LABELS));
  }
  std::string out;
  out.reserve(zone.size());
  size_t label = 0;
  for (char c : zone) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '.') {
      if (label == 0) return Error("empty label in zone name");
      label = 0;
    } else if (!label_char(c)) {
      return Error("zone name may hold only letters, digits, '-', '_' and dots");
    } else if (++label > MAX_LABEL) {
      return Error("label longer than 63 characters in zone name");
    }
    out += c;
  }
  if (label == 0) return Error("empty label in zone name");
  return out;
}

std::string dns_record_name(const EndpointId& id, std::string_view zone) {
  return fmt::format("{}.{}.{}", DNS_RECORD_LABEL, base32_encode(id.bytes), zone);
}

std::vector<std::span<const uint8_t>> split_txt(std::span<const uint8_t> record) {
  std::vector<std::span<const uint8_t>> out;
  // Runs once even for no bytes; 600 bytes give pieces of 255, 255 and 90.
  do {
    const size_t n = std::min(record.size(), DNS_TXT_STRING_MAX);
    out.push_back(record.first(n));
    record = record.subspan(n);
  } while (!record.empty());
  return out;
}

}  // namespace quorvels::relayproto
