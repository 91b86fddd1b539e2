#include "relay/front_door.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sodium.h>

#include <fmt/format.h>

#include "overlay/relay/protocol.hpp"

namespace quorvels::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr auto as_value = asio::as_tuple(asio::use_awaitable);
constexpr size_t MAX_REQUEST_HEADER = 8 * 1024;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// True when the comma-separated header value lists `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Text from a client, made safe for logs and Goodbye reasons.
std::string printable(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) out.push_back(c >= 0x20 && c < 0x7F ? c : '?');
  return out;
}

Error io_error(const error_code& ec, std::string_view what) { return Error::from_error_code(ec).context(std::string(what)); }

awaitable<error_code> write_bytes(LinkStream& stream, std::span<const uint8_t> bytes) {
  asio::const_buffer b = asio::buffer(bytes.data(), bytes.size());
  auto [ec, n] = co_await stream.write_all(std::span(&b, 1));
  co_return ec;
}

// Answers a plain HTTP request. False when the connection should end.
awaitable<Result<bool>> respond(LinkStream& stream, const http::request<http::empty_body>& req, Metrics& metrics) {
  std::string_view target = req.target();
  target = target.substr(0, target.find('?'));
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "quorvels-relay");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  if (target == RELAY_PATH) {
    res.result(http::status::upgrade_required);
    res.set(http::field::upgrade, UPGRADE_TOKEN);
    res.set(http::field::connection, "Upgrade");
    res.body() = fmt::format("this path speaks {} after an HTTP Upgrade\n", UPGRADE_TOKEN);
  } else if (!get) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "method not allowed\n";
  } else if (target == "/healthz") {
    res.body() = "ok\n";
  } else if (target == "/metrics") {
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = render_metrics(metrics);
  } else if (target == "/") {
    res.body() = "quorvels relay\n";
  } else {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  }
  bool keep_alive = req.keep_alive() && res.result() != http::status::upgrade_required;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();
  auto [ec, n] = co_await stream.visit([&](auto& s) { return http::async_write(s, res, as_value); });
  if (ec) co_return io_error(ec, "writing an HTTP response");
  co_return keep_alive;
}

// Tells the client why, then hangs up.
// (Temporaries inside co_await expressions are kept out of this file: g++ 12
// can destroy them twice.)
awaitable<Error> refuse(LinkStream& stream, Metrics& metrics, std::string reason) {
  metrics.protocol_errors.fetch_add(1, std::memory_order_relaxed);
  Goodbye goodbye{reason};
  std::vector<uint8_t> frame = encode_frame(goodbye);
  co_await write_bytes(stream, frame);
  stream.shutdown_send();
  co_return Error(std::move(reason));
}

// The upgrade answer, the challenge and the login.
awaitable<Result<Admitted>> log_in(LinkStream& stream, beast::flat_buffer& buffer, Metrics& metrics,
                                   std::string authority, const RelayNames& names) {
  Challenge challenge;
  randombytes_buf(challenge.nonce.data(), challenge.nonce.size());
  std::string head = fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                                 UPGRADE_TOKEN);
  std::vector<uint8_t> out(head.begin(), head.end());
  append_frame(out, challenge);
  if (auto ec = co_await write_bytes(stream, out)) co_return io_error(ec, "writing the upgrade answer");

  // The login frame has a fixed size: read exactly that, so whatever the
  // client sends after it stays for the frame stream.
  constexpr size_t LOGIN_FRAME_SIZE = FRAME_HEADER_SIZE + 96;
  std::vector<uint8_t> login_bytes(LOGIN_FRAME_SIZE);
  auto data = buffer.data();
  size_t have = std::min(data.size(), LOGIN_FRAME_SIZE);
  std::memcpy(login_bytes.data(), data.data(), have);
  buffer.consume(have);
  size_t header_have = std::min(have, FRAME_HEADER_SIZE);
  if (header_have < FRAME_HEADER_SIZE) {
    auto [ec, n] = co_await stream.read_exactly(asio::buffer(login_bytes.data() + have, FRAME_HEADER_SIZE - have));
    if (ec) co_return io_error(ec, "reading the login");
    have = FRAME_HEADER_SIZE;
  }
  const uint8_t expected_header[FRAME_HEADER_SIZE] = {static_cast<uint8_t>(FrameType::login), 0, 0, 0, 96};
  if (std::memcmp(login_bytes.data(), expected_header, FRAME_HEADER_SIZE) != 0) {
    std::string reason = fmt::format("login refused: expected a login frame, got {}", frame_name(login_bytes[0]));
    co_return co_await refuse(stream, metrics, std::move(reason));
  }
  if (have < LOGIN_FRAME_SIZE) {
    auto [ec, n] = co_await stream.read_exactly(asio::buffer(login_bytes.data() + have, LOGIN_FRAME_SIZE - have));
    if (ec) co_return io_error(ec, "reading the login");
  }
  QR_CO_TRY(Frame frame, decode_frame(login_bytes[0], std::span(login_bytes).subspan(FRAME_HEADER_SIZE)));
  const Login& login = std::get<Login>(frame);
  if (!names.names_this_relay(authority)) {
    std::string reason = fmt::format("login refused: signed for {}, which is not this relay", printable(authority));
    co_return co_await refuse(stream, metrics, std::move(reason));
  }
  if (!verify_login(login, challenge, authority)) {
    std::string reason = "login refused: bad signature";
    co_return co_await refuse(stream, metrics, std::move(reason));
  }
  auto rest = buffer.data();
  const auto* p = static_cast<const uint8_t*>(rest.data());
  co_return Admitted{login.id, std::vector<uint8_t>(p, p + rest.size())};
}

}  // namespace

awaitable<Result<std::optional<Admitted>>> front_door(LinkStream& stream, Metrics& metrics, const RelayNames& names) {
  if (auto* tls = stream.tls()) {
    auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, as_value);
    if (ec) co_return io_error(ec, "TLS handshake failed");
  }
  beast::flat_buffer buffer(MAX_REQUEST_HEADER + 1024);
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(MAX_REQUEST_HEADER);
    auto [ec, n] = co_await stream.visit([&](auto& s) { return http::async_read(s, buffer, parser, as_value); });
    if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return std::nullopt;
    if (ec) co_return io_error(ec, "reading an HTTP request");
    const auto& req = parser.get();
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    bool upgrade = req.method() == http::verb::get && target == RELAY_PATH &&
                   has_token(req[http::field::connection], "upgrade") &&
                   has_token(req[http::field::upgrade], UPGRADE_TOKEN);
    if (upgrade) {
      std::string authority(req[http::field::host]);
      QR_CO_TRY(Admitted admitted, co_await log_in(stream, buffer, metrics, std::move(authority), names));
      co_return std::optional<Admitted>(std::move(admitted));
    }
    QR_CO_TRY(bool keep_alive, co_await respond(stream, req, metrics));
    if (!keep_alive) {
      stream.shutdown_send();
      co_return std::nullopt;
    }
  }
}

}  // namespace quorvels::relay
