/*
 * Serves new relay connections over HTTP/1.1: some become relay links after a signed login, the
 * others get plain answers about health, metrics and the address record directory. front_door does
 * the TLS handshake where there is one, then loops over requests. A valid upgrade request leaves
 * the loop for log_in, which sends a random challenge and checks the name, the signature and the
 * allow list in that order; any other request goes to respond, and from there to answer_directory
 * for directory paths. metrics_door runs the same loop without TLS or login. Both keep one read
 * buffer for the whole connection, because bytes of the next request or of the first frames may
 * arrive together with the current one.
 */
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

#include <chrono>

#include <fmt/format.h>

#include "platform/base32.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"
#include "relay/dns_publisher.hpp"
#include "relayproto/directory_record.hpp"
#include "relayproto/protocol.hpp"

namespace quorvels::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Bounds the request line and fields of one request. Both doors size their read buffer from it as
// well, with 1024 bytes on top, so the two limits move together.
constexpr size_t MAX_REQUEST_HEADER = 8 * 1024;
// The largest request body: one address record.
constexpr size_t MAX_REQUEST_BODY = relayproto::MAX_RECORD_SIZE;

// True when the comma-separated header value lists `token` (any case).
bool has_token(std::string_view value, std::string_view token) {
  // Each round cuts off one item and trims blanks around it. For "keep-alive, Upgrade" the first
  // item ends at comma 10, 11 characters are dropped, and " Upgrade" trims to a match for
  // "upgrade". Comparing the whole value would miss this, since clients may list several tokens.
  while (!value.empty()) {
    size_t comma = value.find(',');
    // Without a comma, `comma` is npos and substr takes all that is left, so the last item needs
    // no case of its own.
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (ascii_iequals(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Takes a view, not a copy: the caller must keep the bytes alive until the co_await returns, which
// the callers here do with named local vectors.
awaitable<error_code> write_bytes(relaylink::LinkStream& stream, std::span<const uint8_t> bytes) {
  asio::const_buffer b = asio::buffer(bytes.data(), bytes.size());
  auto [ec, n] = co_await stream.write_all(std::span(&b, 1));
  co_return ec;
}

// Unix milliseconds: the clock record time stamps are judged by.
// The endpoint id of a directory path: 64 hexadecimal digits or 52 base32
// characters.
Result<EndpointId> directory_id(std::string_view text) {
  // The length alone picks the encoding: 52 base32 characters carry 260 bits, enough for the 256
  // of an id, and 64 hexadecimal digits carry exactly 256. The size check on the decoded bytes
  // must stay ahead of std::copy, which has no bound of its own.
  if (text.size() == 52) {
    QR_TRY(auto raw, base32_decode(text));
    if (raw.size() != 32) return Error("not an endpoint id");
    EndpointId id;
    std::copy(raw.begin(), raw.end(), id.bytes.begin());
    return id;
  }
  if (text.size() != 64) return Error("not an endpoint id: expected 64 hexadecimal digits or 52 base32 characters");
  return EndpointId::from_text(text);
}

// The directory's answer to GET, HEAD or PUT /v1/directory/<id>.
void answer_directory(const http::request<http::string_body>& req, std::string_view id_text,
                      http::response<http::string_body>& res, RelayCore& core) {
  // The id is parsed before the method is looked at, so a malformed id gets 400 for any method.
  // `res` arrives as 200 with a text content type; success branches leave the status alone and
  // failures overwrite it.
  auto id = directory_id(id_text);
  if (!id) {
    res.result(http::status::bad_request);
    res.body() = printable(id.error().message()) + "\n";
    return;
  }
  res.set(http::field::cache_control, "no-store");
  if (req.method() == http::verb::get || req.method() == http::verb::head) {
    // With an allow list, records (which hold endpoints' IP addresses) are
    // shown only to a listed endpoint that proves its id. Checked before the
    // store, so a refused asker does not learn whether a record exists.
    if (core.allowed) {
      // An absent header reads as an empty value, so it goes through check_lookup like any other
      // proof and is refused by its result, not by a separate test here.
      auto header = req[relayproto::LOOKUP_HEADER];
      auto proof = relayproto::check_lookup(std::string_view(header.data(), header.size()), *id, wall_ms());
      if (!proof.ok() || !core.allows(proof.asker)) {
        // The fault's numeric value is used directly as an index into the refusal counters. Its
        // values must therefore stay within that array and apart from LOOKUP_NOT_ALLOWED, which
        // counts askers whose proof holds but who are not listed.
        const size_t slot = proof.ok() ? Metrics::LOOKUP_NOT_ALLOWED : static_cast<size_t>(proof.fault);
        core.metrics.directory_lookups_refused[slot].fetch_add(1, std::memory_order_relaxed);
        res.result(http::status::forbidden);
        res.body() = proof.ok() ? "endpoint id not allowed on this relay\n" : printable(proof.reason) + "\n";
        return;
      }
    }
    auto record = core.directory.lookup(*id, steady_ms());
    if (!record) {
      res.result(http::status::not_found);
      res.body() = "no address record for this endpoint\n";
      return;
    }
    // Replaces the text/plain type that respond set beforehand; the error answers above keep that
    // one.
    res.set(http::field::content_type, relayproto::DIRECTORY_CONTENT_TYPE);
    res.body().assign(record->begin(), record->end());
    return;
  }
  if (req.method() != http::verb::put) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD, PUT");
    res.body() = "method not allowed\n";
    return;
  }
  // For a PUT the allow list is applied to the id in the path, while a GET applies it to the
  // asker. It comes before publish, so an unlisted id never reaches the store.
  if (!core.allows(*id)) {
    core.metrics.directory_not_allowed.fetch_add(1, std::memory_order_relaxed);
    res.result(http::status::forbidden);
    res.body() = "endpoint id not allowed on this relay\n";
    return;
  }
  const auto& body = req.body();
  auto bytes = std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  // Two clocks are passed on purpose: wall time is comparable with time stamps made on other
  // machines, steady time does not jump when the system clock is set.
  PublishResult published = core.directory.publish(*id, bytes, wall_ms(), steady_ms());
  switch (published.outcome) {
    case PublishOutcome::stored:
      // Only a newly stored record is offered to DNS; repeating the same PUT ends in `unchanged`
      // and causes no further update. `core.dns` is null when there is no publisher.
      if (core.dns) core.dns->offer(*id, bytes);
      res.body() = "stored\n";
      return;
    case PublishOutcome::unchanged:
      res.body() = "unchanged\n";
      return;
    // `outdated` and `refused` leave the switch with break instead of returning, so that both
    // reach the last line, which puts the reason in the body.
    case PublishOutcome::outdated:
      res.result(http::status::conflict);
      break;
    case PublishOutcome::refused:
      switch (published.fault) {
        case relayproto::RecordFault::oversize: res.result(http::status::payload_too_large); break;
        case relayproto::RecordFault::bad_signature: res.result(http::status::forbidden); break;
        case relayproto::RecordFault::stale:
        case relayproto::RecordFault::future: res.result(http::status::unprocessable_entity); break;
        default: res.result(http::status::bad_request); break;
      }
      break;
  }
  res.body() = printable(published.reason) + "\n";
}

// Where a request arrived: the public port, or the separate metrics port.
enum class Door { public_port, metrics_port };

// Answers a plain HTTP request. False when the connection should end.
awaitable<Result<bool>> respond(relaylink::LinkStream& stream, const http::request<http::string_body>& req, RelayCore& core,
                                Door door) {
  std::string_view target = req.target();
  // Drops the query string, so "/healthz?x=1" is matched as "/healthz". With no '?' find gives
  // npos and the target stays whole.
  target = target.substr(0, target.find('?'));
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::server, "quorvels-relay");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  bool get = req.method() == http::verb::get || req.method() == http::verb::head;
  const bool metrics_here = door == Door::metrics_port || core.metrics_on_public_port;
  // Must remain the first test: it keeps the relay path and the directory from being answered on
  // the metrics port, whatever the branches below accept.
  if (door == Door::metrics_port && target != "/metrics" && target != "/healthz") {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  } else if (target == relayproto::RELAY_PATH) {
    res.result(http::status::upgrade_required);
    res.set(http::field::upgrade, relayproto::UPGRADE_TOKEN);
    res.set(http::field::connection, "Upgrade");
    res.body() = fmt::format("this path speaks {} after an HTTP Upgrade\n", relayproto::UPGRADE_TOKEN);
  } else if (target.starts_with(relayproto::DIRECTORY_PATH)) {
    // Comes before the general method check because the directory also takes PUT and judges
    // methods itself.
    answer_directory(req, target.substr(relayproto::DIRECTORY_PATH.size()), res, core);
  } else if (!get) {
    res.result(http::status::method_not_allowed);
    res.set(http::field::allow, "GET, HEAD");
    res.body() = "method not allowed\n";
  } else if (target == "/healthz") {
    res.body() = "ok\n";
  } else if (target == "/metrics" && metrics_here) {
    // Sweeps before rendering, so that any change the sweep makes to the metrics shows in this
    // same answer.
    core.directory.sweep(steady_ms());
    res.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    res.body() = render_metrics(core.metrics);
  } else if (target == "/") {
    res.body() = "quorvels relay\n";
  } else {
    res.result(http::status::not_found);
    res.body() = "not found\n";
  }
  // An answer of 426 ends the connection even when the client asked to keep it alive.
  bool keep_alive = req.keep_alive() && res.result() != http::status::upgrade_required;
  res.keep_alive(keep_alive);
  res.prepare_payload();
  // The order matters: prepare_payload has already set Content-Length from the full body, so a
  // HEAD answer announces the length a GET would have while sending no body.
  if (req.method() == http::verb::head) res.body().clear();
  auto [ec, n] = co_await stream.visit([&](auto& s) { return http::async_write(s, res, as_value); });
  if (ec) co_return io_error(ec, "writing an HTTP response");
  co_return keep_alive;
}

// A request body beyond the limit: says so and ends the connection (the
// rest of the body is never read).
awaitable<void> refuse_body(relaylink::LinkStream& stream) {
  // The version is fixed at 11, HTTP/1.1, as no request is passed in to copy it from.
  http::response<http::string_body> res{http::status::payload_too_large, 11};
  res.set(http::field::server, "quorvels-relay");
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = fmt::format("request body larger than {} bytes\n", MAX_REQUEST_BODY);
  res.keep_alive(false);
  res.prepare_payload();
  // The write's result is ignored, since the connection ends here whether or not the client gets
  // the answer.
  co_await stream.visit([&](auto& s) { return http::async_write(s, res, as_value); });
  stream.shutdown_send();
}

// Tells the client why, then hangs up; counts it in `counter`.
// (Temporaries inside co_await expressions are kept out of this file: g++ 12
// can destroy them twice.)
awaitable<Error> refuse(relaylink::LinkStream& stream, std::atomic<uint64_t>& counter, std::string reason) {
  // Counted before the write, so a client that has already gone is still counted. A failed write
  // is ignored too: the caller gets the refusal's reason, not the I/O error.
  counter.fetch_add(1, std::memory_order_relaxed);
  relayproto::Goodbye goodbye{reason};
  std::vector<uint8_t> frame = relayproto::encode_frame(goodbye);
  co_await write_bytes(stream, frame);
  stream.shutdown_send();
  co_return Error(std::move(reason));
}

// The upgrade answer, the challenge and the login.
awaitable<Result<Admitted>> log_in(relaylink::LinkStream& stream, beast::flat_buffer& buffer, RelayCore& core,
                                   std::string authority, const RelayNames& names) {
  relayproto::Challenge challenge;
  // A fresh nonce for each login ties the signature to this connection: verify_login below checks
  // against this same challenge, so a login recorded elsewhere does not fit.
  randombytes_buf(challenge.nonce.data(), challenge.nonce.size());
  std::string head = fmt::format("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: {}\r\n\r\n",
                                 relayproto::UPGRADE_TOKEN);
  std::vector<uint8_t> out(head.begin(), head.end());
  relayproto::append_frame(out, challenge);
  if (auto ec = co_await write_bytes(stream, out)) co_return io_error(ec, "writing the upgrade answer");

  // The login frame has a fixed size: read exactly that, so whatever the
  // client sends after it stays for the frame stream.
  constexpr size_t LOGIN_FRAME_SIZE = relayproto::FRAME_HEADER_SIZE + 96;
  std::vector<uint8_t> login_bytes(LOGIN_FRAME_SIZE);
  // Part of the login may have been read along with the request. If 10 bytes were, they are copied
  // and consumed here, and only LOGIN_FRAME_SIZE - 10 are still read from the stream.
  auto data = buffer.data();
  size_t have = std::min(data.size(), LOGIN_FRAME_SIZE);
  std::memcpy(login_bytes.data(), data.data(), have);
  buffer.consume(have);
  // The header is completed and checked before the payload is awaited, so a client that sends some
  // other, shorter frame is refused at once instead of being waited on for 96 bytes.
  size_t header_have = std::min(have, relayproto::FRAME_HEADER_SIZE);
  if (header_have < relayproto::FRAME_HEADER_SIZE) {
    auto [ec, n] = co_await stream.read_exactly(asio::buffer(login_bytes.data() + have, relayproto::FRAME_HEADER_SIZE - have));
    if (ec) co_return io_error(ec, "reading the login");
    have = relayproto::FRAME_HEADER_SIZE;
  }
  // The type byte followed by the payload length 96, high byte first. The comparison rejects a
  // wrong length as well as a wrong type.
  const uint8_t expected_header[relayproto::FRAME_HEADER_SIZE] = {static_cast<uint8_t>(relayproto::FrameType::login), 0, 0, 0, 96};
  if (std::memcmp(login_bytes.data(), expected_header, relayproto::FRAME_HEADER_SIZE) != 0) {
    std::string reason = fmt::format("login refused: expected a login frame, got {}", relayproto::frame_name(login_bytes[0]));
    co_return co_await refuse(stream, core.metrics.protocol_errors, std::move(reason));
  }
  if (have < LOGIN_FRAME_SIZE) {
    auto [ec, n] = co_await stream.read_exactly(asio::buffer(login_bytes.data() + have, LOGIN_FRAME_SIZE - have));
    if (ec) co_return io_error(ec, "reading the login");
  }
  QR_CO_TRY(relayproto::Frame frame, relayproto::decode_frame(login_bytes[0], std::span(login_bytes).subspan(relayproto::FRAME_HEADER_SIZE)));
  // std::get throws if the frame holds another type; the header comparison above is what lets only
  // the login type get this far.
  const relayproto::Login& login = std::get<relayproto::Login>(frame);
  // The authority is the client's own Host header, and the signature is checked against that text.
  // Without this test, a login signed for another relay's name would pass here.
  if (!names.names_this_relay(authority)) {
    std::string reason = fmt::format("login refused: signed for {}, which is not this relay", printable(authority));
    co_return co_await refuse(stream, core.metrics.protocol_errors, std::move(reason));
  }
  if (!relayproto::verify_login(login, challenge, authority)) {
    std::string reason = "login refused: bad signature";
    co_return co_await refuse(stream, core.metrics.protocol_errors, std::move(reason));
  }
  // Judged after the proof, so that only the key's holder learns that its
  // id is not served here.
  if (!core.allows(login.id)) {
    std::string reason = fmt::format("login refused: endpoint id {} is not allowed on this relay", login.id.to_text());
    co_return co_await refuse(stream, core.metrics.logins_refused_not_allowed, std::move(reason));
  }
  // What remains after the login is the start of the frame stream. It is copied out because the
  // buffer dies with front_door, and the link must process it before anything newly read.
  auto rest = buffer.data();
  const auto* p = static_cast<const uint8_t*>(rest.data());
  co_return Admitted{login.id, std::vector<uint8_t>(p, p + rest.size())};
}

}  // namespace

// Has three outcomes: an Admitted for a link that logged in, nullopt for a connection that ended
// after plain HTTP, and an error for failed I/O or a refused login.
awaitable<Result<std::optional<Admitted>>> front_door(relaylink::LinkStream& stream, RelayCore& core, const RelayNames& names) {
  if (auto* tls = stream.tls()) {
    auto [ec] = co_await tls->async_handshake(ssl::stream_base::server, as_value);
    if (ec) co_return io_error(ec, "TLS handshake failed");
  }
  beast::flat_buffer buffer(MAX_REQUEST_HEADER + 1024);
  for (;;) {
    // The header is read alone first, with an empty body type, so that an upgrade can be
    // recognised before any body is read. The parser is new for each request, as one parser
    // handles one message.
    http::request_parser<http::empty_body> head;
    head.header_limit(MAX_REQUEST_HEADER);
    head.body_limit(MAX_REQUEST_BODY);
    {
      auto [ec, n] = co_await stream.visit([&](auto& s) { return http::async_read_header(s, buffer, head, as_value); });
      if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return std::nullopt;
      // A Content-Length above the limit is noticed as soon as the header is parsed; a chunked
      // body that grows too large shows up only in the body read below.
      if (ec == http::error::body_limit) {
        co_await refuse_body(stream);
        co_return std::nullopt;
      }
      if (ec) co_return io_error(ec, "reading an HTTP request");
    }
    // `req` and `target` refer into `head`, so neither may be used after `head` is moved into the
    // full parser.
    const auto& req = head.get();
    std::string_view target = req.target();
    target = target.substr(0, target.find('?'));
    // All four conditions must hold. A request for the relay path that misses one is handled as
    // plain HTTP, where respond answers 426.
    bool upgrade = req.method() == http::verb::get && target == relayproto::RELAY_PATH &&
                   has_token(req[http::field::connection], "upgrade") &&
                   has_token(req[http::field::upgrade], relayproto::UPGRADE_TOKEN);
    if (upgrade) {
      std::string authority(req[http::field::host]);
      // The buffer goes along because it may already hold bytes the client sent right after its
      // request.
      QR_CO_TRY(Admitted admitted, co_await log_in(stream, buffer, core, std::move(authority), names));
      co_return std::optional<Admitted>(std::move(admitted));
    }
    // Any other request is read whole, body included (within the limit).
    http::request_parser<http::string_body> full(std::move(head));
    {
      auto [ec, n] = co_await stream.visit([&](auto& s) { return http::async_read(s, buffer, full, as_value); });
      if (ec == http::error::body_limit) {
        co_await refuse_body(stream);
        co_return std::nullopt;
      }
      if (ec) co_return io_error(ec, "reading an HTTP request body");
    }
    QR_CO_TRY(bool keep_alive, co_await respond(stream, full.get(), core, Door::public_port));
    if (!keep_alive) {
      stream.shutdown_send();
      co_return std::nullopt;
    }
  }
}

// Needs no separate header step, since nothing here upgrades: each request is read whole at once.
// A client closing between requests is a normal end, as is an oversized body once it has been
// answered.
awaitable<Status> metrics_door(relaylink::LinkStream& stream, RelayCore& core) {
  beast::flat_buffer buffer(MAX_REQUEST_HEADER + 1024);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(MAX_REQUEST_HEADER);
    parser.body_limit(MAX_REQUEST_BODY);
    auto [ec, n] = co_await stream.visit([&](auto& s) { return http::async_read(s, buffer, parser, as_value); });
    if (ec == http::error::end_of_stream || ec == asio::error::eof) co_return Status{};
    if (ec == http::error::body_limit) {
      co_await refuse_body(stream);
      co_return Status{};
    }
    if (ec) co_return io_error(ec, "reading an HTTP request");
    QR_CO_TRY(bool keep_alive, co_await respond(stream, parser.get(), core, Door::metrics_port));
    if (!keep_alive) {
      stream.shutdown_send();
      co_return Status{};
    }
  }
}

}  // namespace quorvels::relay
