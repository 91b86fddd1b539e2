/*
 * Decides whether the authority a login was made out to names this relay. Configured names and,
 * without TLS, the listen address become a list of entries when RelayNames is made; a later query
 * is parsed by the same function, compared with those entries and, with TLS, then checked against
 * the certificate. Hosts that are addresses are compared as parsed addresses, so different
 * spellings of one address match. The entries are not refreshed afterwards, so an interface
 * address that appears later is not among them.
 */
#include "relay/names.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cstring>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace quorvels::relay {

namespace asio = boost::asio;

namespace {

std::optional<asio::ip::address> as_address(const std::string& host) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  // An IPv4-mapped IPv6 address is the IPv4 address.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()));
  return a;
}

// Every address of an interface that is up, of either family.
std::vector<asio::ip::address> interface_addresses() {
  std::vector<asio::ip::address> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, which leaves a wildcard listener with "localhost" and the
  // configured names.
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before its family is
    // read.
    if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP)) continue;
    if (i->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
      asio::ip::address_v4::bytes_type b;
      // Both sides hold the bytes in network order, so they are copied without swapping.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.emplace_back(asio::ip::address_v4(b));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.emplace_back(asio::ip::address_v6(b));
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace

// "[::1]:3340" gives host "::1" and port 3340; "LocalHost" gives "localhost" and no port. A port
// that is present but empty, as in "localhost:", is an error rather than no port.
Result<Authority> parse_authority(std::string_view text) {
  Authority a;
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return Error("unclosed IPv6 address");
    host = text.substr(1, close - 1);
    std::string_view after = text.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Error("junk after the IPv6 address");
      port = after.substr(1);
      if (port.empty()) return Error("empty port");
    }
  } else if (size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) return Error("empty port");
    // The split is at the last colon, so a bare "::1" arrives here as host ":" and port "1"; the
    // colon left in the host gives it away.
    if (host.find(':') != std::string_view::npos) return Error("an IPv6 address must be in brackets");
  }
  if (host.empty()) return Error("no host");
  for (char c : host) {
    // The casts make bytes above 0x7F compare as large values whether or not char is signed, so
    // non-ASCII hosts fail along with spaces and control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '/' || c == '@') {
      return Error("invalid character in the host");
    }
  }
  if (!port.empty()) {
    uint32_t value = 0;
    for (char c : port) {
      // Five digits at most keep `value` at 99999 or less, so it cannot overflow; the range check
      // below then turns away 0 and anything above 65535.
      if (c < '0' || c > '9' || port.size() > 5) return Error("invalid port");
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return Error("invalid port");
    a.port = static_cast<uint16_t>(value);
  }
  a.host = ascii_lower(host);
  return a;
}

std::optional<std::string> certificate_dns_name(asio::ssl::context& tls) {
  // The certificate is borrowed from the context and must not be freed here, unlike the decoded
  // name list, which is freed below.
  X509* cert = SSL_CTX_get0_certificate(tls.native_handle());
  if (cert == nullptr) return std::nullopt;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return std::nullopt;
  std::optional<std::string> out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && !out; ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    const auto* data = reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName));
    // Built from the stored length, since ASN.1 strings carry their own; an embedded zero byte
    // thus stays in the name and parse_authority refuses it.
    std::string dns(data, static_cast<size_t>(ASN1_STRING_length(name->d.dNSName)));
    // Only a name that a URL can carry as it is.
    auto parsed = parse_authority(dns);
    if (dns.empty() || dns.find('*') != std::string::npos || !parsed || parsed->port) continue;
    out = ascii_lower(dns);
  }
  GENERAL_NAMES_free(names);
  return out;
}

Result<RelayNames> RelayNames::make(const SocketAddr& listen, std::shared_ptr<asio::ssl::context> tls,
                                    const std::vector<std::string>& names) {
  RelayNames out;
  out.tls_ = std::move(tls);
  for (const auto& name : names) {
    auto a = parse_authority(name);
    if (!a) return std::move(a).error().context(fmt::format("invalid relay name '{}'", name));
    Entry e;
    e.address = as_address(a->host);
    if (!e.address) e.host = a->host;
    e.port = a->port;
    out.entries_.push_back(std::move(e));
  }
  // Without a certificate to vouch for names, the bound address supplies them.
  if (!out.tls_) {
    auto bound = as_address(listen.address().to_string());
    // `listen` must carry the real bound port: an entry with port 0 would match nothing, as a
    // parsed port is never 0.
    out.entries_.push_back(Entry{"localhost", std::nullopt, listen.port});
    if (bound && bound->is_unspecified()) {
      for (const auto& a : interface_addresses()) {
        // A wildcard IPv6 socket takes IPv4 connections too.
        if (a.is_v6() && !bound->is_v6()) continue;
        out.entries_.push_back(Entry{"", a, listen.port});
      }
    } else if (bound) {
      out.entries_.push_back(Entry{"", bound, listen.port});
    }
  }
  return out;
}

bool RelayNames::matches(const Entry& e, const Authority& a, const std::optional<asio::ip::address>& addr,
                         uint16_t port) const {
  if (e.port && *e.port != port) return false;
  if (e.address) return addr && *addr == *e.address;
  // A numeric host is never compared with a name entry.
  return !addr && e.host == a.host;
}

bool RelayNames::names_this_relay(std::string_view authority) const {
  auto a = parse_authority(authority);
  if (!a) return false;
  // An authority without a port means the scheme's default: without TLS, "localhost" asks for port
  // 80 and does not match a "localhost" entry bound to 3340.
  const uint16_t port = a->port.value_or(tls_ ? 443 : 80);
  const auto addr = as_address(a->host);
  for (const auto& e : entries_) {
    if (matches(e, *a, addr, port)) return true;
  }
  if (!tls_) return false;
  X509* cert = SSL_CTX_get0_certificate(tls_->native_handle());
  if (cert == nullptr) return false;
  // The port plays no part in the certificate checks. Comparing with 1 matters because OpenSSL
  // returns 0 for a mismatch and negative values for errors.
  if (addr) return X509_check_ip_asc(cert, addr->to_string().c_str(), 0) == 1;
  // With flags 0, wildcard names in the certificate count as matches too.
  return X509_check_host(cert, a->host.data(), a->host.size(), 0, nullptr) == 1;
}

}  // namespace quorvels::relay
