/*
 * Turns the relay's command line into a RelayArgs, or into the text and exit status to end with. A
 * first pass over the arguments only collects the raw text of each option, so options may come in
 * any order. The checks that need the whole set, and the conversion of the collected texts, follow
 * once the loop is done. The first problem found ends the parse, so one error is reported at a
 * time. Option files are not opened here: their names are only checked for being empty.
 */
#include "relay/options.hpp"

#include <fmt/format.h>

#include "platform/url.hpp"
#include "relay/names.hpp"
#include "relayproto/dns_record.hpp"
#include "relayproto/protocol.hpp"

namespace quorvels::relay {

namespace {

// Printed at the top of the help and inside each usage error. A new option needs an entry here,
// one in HELP and a branch in parse_relay_args; nothing ties the three together.
constexpr std::string_view USAGE =
    "Usage: quorvels-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE] [--stun ADDR:PORT]\n"
    "                      [--name HOST[:PORT]]... [--public-url URL] [--allowed-ids FILE]\n"
    "                      [--metrics-listen ADDR:PORT] [--directory-max-records N] [--directory-ttl SECONDS]\n"
    "                      [--link-packet-rate N] [--link-byte-rate N] [--link-burst-ms N]\n"
    "                      [--max-links-per-address N] [--frame-timeout-ms N] [--buffer-budget BYTES]\n"
    "                      [--dns-zone ZONE --dns-primary HOST:PORT --dns-tsig-key FILE]\n";

// The defaults named in this text are not set here: an option left out stays unset in RelayArgs,
// except for the DNS port. The limits are plain text too, such as the 65536 for --buffer-budget,
// where the check uses relayproto::MAX_FRAME_PAYLOAD. Change both sides together.
constexpr std::string_view HELP =
    "Carries packets between overlay endpoints that cannot reach each other\n"
    "directly, and tells endpoints their public UDP address (STUN).\n"
    "\n"
    "Options:\n"
    "  --listen ADDR:PORT  TCP address for relay links, the address directory,\n"
    "                      /healthz and /metrics\n"
    "  --tls-cert FILE     certificate chain (PEM); serve HTTPS instead of HTTP\n"
    "  --tls-key FILE      private key (PEM) of that certificate\n"
    "  --stun ADDR:PORT    UDP address for STUN binding requests\n"
    "                      (default: the listen address and port, on UDP)\n"
    "  --name HOST[:PORT]  a name or address clients reach this relay by, when it\n"
    "                      is neither in the certificate nor a listen address\n"
    "                      (behind NAT or a port forward); may be repeated.\n"
    "                      Logins signed for other names are refused\n"
    "  --public-url URL    the URL clients use, printed in the ready line\n"
    "                      (default: the certificate's DNS name with TLS, else\n"
    "                      the first --name, else the listen address); logins\n"
    "                      signed for its host and port are accepted\n"
    "  --allowed-ids FILE  serve only these endpoint ids (64 hex digits a line,\n"
    "                      '#' comments); others are refused at login and\n"
    "                      cannot publish address records. Re-read on SIGHUP\n"
    "  --metrics-listen ADDR:PORT\n"
    "                      serve /metrics here (plain HTTP) instead of on the\n"
    "                      public port\n"
    "  --directory-max-records N\n"
    "                      address records kept at most (default 50000); a new\n"
    "                      endpoint beyond that evicts the oldest record\n"
    "  --directory-ttl SECONDS\n"
    "                      how long an address record is served after it was\n"
    "                      published (default 1200)\n"
    "  --link-packet-rate N\n"
    "                      packets a second one link may send (default 1000000)\n"
    "  --link-byte-rate N  packet bytes a second one link may send\n"
    "                      (default 1073741824)\n"
    "  --link-burst-ms N   unused allowance a link may save up, in milliseconds\n"
    "                      of its rates (default 1000); packets beyond are dropped\n"
    "  --max-links-per-address N\n"
    "                      connections open at once from one address, or one\n"
    "                      IPv6 /64 (default 4096); more are closed at once\n"
    "  --frame-timeout-ms N\n"
    "                      time a frame may take to arrive once it has begun\n"
    "                      (default 15000); a link still inside it is closed\n"
    "  --buffer-budget BYTES\n"
    "                      memory all links together may hold for frames still\n"
    "                      arriving (default 67108864, at least 65536); a link\n"
    "                      whose frame does not fit is closed\n"
    "  --dns-zone ZONE     also publish each accepted address record into this\n"
    "                      DNS zone, as the TXT record _quorvels.<id>.ZONE\n"
    "  --dns-primary HOST:PORT\n"
    "                      the zone's primary server, which takes RFC 2136\n"
    "                      dynamic updates over TCP (port 53 when left out)\n"
    "  --dns-tsig-key FILE the TSIG key (hmac-sha256) that signs the updates, as\n"
    "                      BIND's key clause (what tsig-keygen writes)\n"
    "  -h, --help          print this help\n"
    "\n"
    "Once serving it prints one line on standard output:\n"
    "  quorvels-relay ready url=http://127.0.0.1:3340/ stun=127.0.0.1:3340\n"
    "(with \" metrics=ADDR:PORT\" added when --metrics-listen is given).\n"
    "SIGHUP re-reads the --allowed-ids file; SIGINT and SIGTERM stop the relay.\n";

// Status 2, with all text meant for standard error. The message is passed as an argument and not
// as a format string, so braces in what the user typed are printed as they are.
ArgsExit usage_error(const std::string& message) {
  return ArgsExit{2, "", fmt::format("error: {}\n\n{}\nFor more information, try '--help'.\n", message, USAGE)};
}

// A decimal count from 1 to `max`.
std::optional<uint64_t> positive(const std::string& text, uint64_t max) {
  // The length limit keeps the sum below from overflowing: 13 digits reach at most 9999999999999,
  // far under the 64-bit limit. It also bounds what `max` can usefully be; the largest in use,
  // 1000000000000, has just 13 digits. Leading zeros count towards the length.
  if (text.empty() || text.size() > 13) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    // Digits only: a sign, a space or a unit as in "10k" makes the whole text invalid.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Zero is refused here, so for callers an empty result means bad input and a value is at least
  // 1.
  if (v == 0 || v > max) return std::nullopt;
  return v;
}

}  // namespace

std::variant<RelayArgs, ArgsExit> parse_relay_args(const std::vector<std::string>& args) {
  // The raw text of each option. Unset means the option was not given, which differs from an empty
  // text: "--tls-cert=" sets an empty string, and a later check refuses it.
  std::optional<std::string> listen, tls_cert, tls_key, stun, max_records, ttl, public_url, allowed_ids,
      metrics_listen, packet_rate, byte_rate, burst_ms, per_address, frame_timeout, buffer_budget, dns_zone,
      dns_primary, dns_tsig_key;
  std::vector<std::string> names;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Help wins over whatever follows it, but an error in an earlier argument is returned first. A
    // "-h" standing where an option expects its value is taken as that value and never gets here.
    if (arg == "-h" || arg == "--help") return ArgsExit{0, fmt::format("{}\n{}", USAGE, HELP), ""};
    std::string name = arg;
    std::optional<std::string> value;
    // Splits at the first '=' only: "--tls-cert=a=b.pem" gives the name "--tls-cert" and the value
    // "a=b.pem". With nothing after the '=' the value is empty but set, so the next argument is
    // not taken for it.
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    std::optional<std::string>* slot = nullptr;
    // Handled apart from the other options because it may be repeated, while a slot holds one
    // value.
    if (name == "--name") {
      if (!value) {
        if (i + 1 >= args.size()) return usage_error("--name needs a value");
        value = args[++i];
      }
      // Parsed only to report a bad value early; the text itself is kept, as RelayNames::make
      // takes strings.
      if (auto a = parse_authority(*value); !a) {
        return usage_error(fmt::format("invalid --name '{}': {}", *value, a.error().message()));
      }
      names.push_back(*value);
      continue;
    }
    if (name == "--listen") {
      slot = &listen;
    } else if (name == "--tls-cert") {
      slot = &tls_cert;
    } else if (name == "--tls-key") {
      slot = &tls_key;
    } else if (name == "--stun") {
      slot = &stun;
    } else if (name == "--directory-max-records") {
      slot = &max_records;
    } else if (name == "--directory-ttl") {
      slot = &ttl;
    } else if (name == "--public-url") {
      slot = &public_url;
    } else if (name == "--allowed-ids") {
      slot = &allowed_ids;
    } else if (name == "--metrics-listen") {
      slot = &metrics_listen;
    } else if (name == "--link-packet-rate") {
      slot = &packet_rate;
    } else if (name == "--link-byte-rate") {
      slot = &byte_rate;
    } else if (name == "--link-burst-ms") {
      slot = &burst_ms;
    } else if (name == "--max-links-per-address") {
      slot = &per_address;
    } else if (name == "--frame-timeout-ms") {
      slot = &frame_timeout;
    } else if (name == "--buffer-budget") {
      slot = &buffer_budget;
    } else if (name == "--dns-zone") {
      slot = &dns_zone;
    } else if (name == "--dns-primary") {
      slot = &dns_primary;
    } else if (name == "--dns-tsig-key") {
      slot = &dns_tsig_key;
    } else if (arg.starts_with("-")) {
      // Shows the argument as typed, with any "=value" part.
      return usage_error(fmt::format("unexpected option '{}'", arg));
    } else {
      return usage_error(fmt::format("unexpected argument '{}'", arg));
    }
    // The next argument is taken whatever it looks like: in "--listen --stun x" the text "--stun"
    // becomes the value of --listen, and "x" is then reported as unexpected. Moving `i` on keeps
    // the loop from reading the value as an option.
    if (!value) {
      if (i + 1 >= args.size()) return usage_error(fmt::format("{} needs a value", name));
      value = args[++i];
    }
    // `slot` is set by now, as the branches that leave it null have returned or continued. A
    // repeat is an error even when both values are the same.
    if (*slot) return usage_error(fmt::format("{} given more than once", name));
    *slot = *value;
  }
  if (!listen) return usage_error("--listen ADDR:PORT is required");
  // Compares only whether each was given; empty file names are caught further down.
  if (tls_cert.has_value() != tls_key.has_value()) return usage_error("--tls-cert and --tls-key go together");
  RelayArgs out;
  auto listen_addr = SocketAddr::parse(*listen);
  if (!listen_addr) return usage_error(fmt::format("invalid --listen '{}': {}", *listen, listen_addr.error().message()));
  out.listen = *listen_addr;
  if (stun) {
    auto stun_addr = SocketAddr::parse(*stun);
    if (!stun_addr) return usage_error(fmt::format("invalid --stun '{}': {}", *stun, stun_addr.error().message()));
    out.stun = *stun_addr;
  }
  if (tls_cert && tls_cert->empty()) return usage_error("--tls-cert needs a file name");
  if (tls_key && tls_key->empty()) return usage_error("--tls-key needs a file name");
  out.tls_cert = tls_cert;
  out.tls_key = tls_key;
  out.names = std::move(names);
  if (max_records) {
    // positive() gives nothing for bad text, so the test on the result tells a bad value from an
    // option left out, which skips this block.
    out.directory_max_records = positive(*max_records, 10'000'000);
    if (!out.directory_max_records) {
      return usage_error(fmt::format("invalid --directory-max-records '{}': expected 1 to 10000000", *max_records));
    }
  }
  if (ttl) {
    // The bound is 7 days, 604800 seconds; the message spells that number out and has to change
    // with it.
    out.directory_ttl_seconds = positive(*ttl, 7 * 24 * 3600);
    if (!out.directory_ttl_seconds) {
      return usage_error(fmt::format("invalid --directory-ttl '{}': expected 1 to 604800 seconds", *ttl));
    }
  }
  if (public_url) {
    auto url = parse_url(*public_url);
    if (!url) return usage_error(fmt::format("invalid --public-url '{}': {}", *public_url, url.error().message()));
    if ((url->scheme != "http" && url->scheme != "https") || !url->host || url->host->empty() ||
        !url->username.empty() || !url->password.empty() || url->pathname() != "/" || url->query || url->fragment) {
      return usage_error(fmt::format("invalid --public-url '{}': expected http:// or https://, a host, an optional "
                                     "port and nothing after the '/'",
                                     *public_url));
    }
    // Keeps the URL as the parser writes it out, not the text as typed.
    out.public_url = url->href();
  }
  if (allowed_ids) {
    if (allowed_ids->empty()) return usage_error("--allowed-ids needs a file name");
    out.allowed_ids = allowed_ids;
  }
  if (metrics_listen) {
    auto addr = SocketAddr::parse(*metrics_listen);
    if (!addr) {
      return usage_error(fmt::format("invalid --metrics-listen '{}': {}", *metrics_listen, addr.error().message()));
    }
    out.metrics_listen = *addr;
  }
  // Any one of the three options makes the other two required.
  if (dns_zone || dns_primary || dns_tsig_key) {
    if (!dns_zone || !dns_primary || !dns_tsig_key) {
      return usage_error("--dns-zone, --dns-primary and --dns-tsig-key go together");
    }
    auto zone = relayproto::normalise_dns_zone(*dns_zone);
    if (!zone) return usage_error(fmt::format("invalid --dns-zone '{}': {}", *dns_zone, zone.error().message()));
    out.dns_zone = *zone;
    auto primary = parse_authority(*dns_primary);
    // A missing port passes this test, because an unset optional does not equal 0; only an
    // explicit port 0 is refused.
    if (!primary || primary->host.empty() || primary->port == 0) {
      return usage_error(fmt::format("invalid --dns-primary '{}': expected HOST:PORT", *dns_primary));
    }
    out.dns_primary_host = primary->host;
    // Without a port the field keeps its initial 53: "ns1.example" means port 53,
    // "ns1.example:5353" means port 5353.
    if (primary->port) out.dns_primary_port = *primary->port;
    if (dns_tsig_key->empty()) return usage_error("--dns-tsig-key needs a file name");
    out.dns_tsig_key = dns_tsig_key;
  }
  // One row of the table of plain number options. `text` and `value` are references to the locals
  // above and to fields of `out`, so a row stores its result directly. `min` comes last so that
  // rows can leave it at 1.
  struct Count {
    const char* flag;
    const std::optional<std::string>& text;
    std::optional<uint64_t>& value;
    uint64_t max;
    uint64_t min = 1;
  };
  for (const Count& c : {Count{"--link-packet-rate", packet_rate, out.link_packet_rate, 1'000'000'000},
                         Count{"--link-byte-rate", byte_rate, out.link_byte_rate, 1'000'000'000'000},
                         Count{"--link-burst-ms", burst_ms, out.link_burst_ms, 60'000},
                         Count{"--max-links-per-address", per_address, out.max_links_per_address, 10'000'000},
                         Count{"--frame-timeout-ms", frame_timeout, out.frame_timeout_ms, 3'600'000},
                         // At least one frame of the largest size must fit.
                         Count{"--buffer-budget", buffer_budget, out.buffer_budget, 1'000'000'000'000,
                               relayproto::MAX_FRAME_PAYLOAD}}) {
    // An option not given leaves its field unset, which tells the server to use its default.
    if (!c.text) continue;
    // `c` is const, but `value` is a reference, so the assignment goes through to the field in
    // `out`.
    c.value = positive(*c.text, c.max);
    // positive() knows only an upper bound. A number under `min` is cleared here, so it ends in
    // the same error as unreadable text. With `min` at 1 this clears nothing.
    if (c.value && *c.value < c.min) c.value.reset();
    if (!c.value) return usage_error(fmt::format("invalid {} '{}': expected {} to {}", c.flag, *c.text, c.min, c.max));
  }
  return out;
}

}  // namespace quorvels::relay
