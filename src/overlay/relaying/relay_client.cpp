#include "overlay/relaying/relay_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <sodium.h>

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <optional>

#include "overlay/base/log.hpp"
#include "platform/bytes.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/spawn.hpp"
#include "platform/text.hpp"

namespace quorvels::overlay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr size_t READ_BUFFER_SIZE = 64 * 1024;

// Reads exact byte counts, taking bytes left over from the HTTP exchange
// first.
class ExactReader {
 public:
  ExactReader(relaylink::LinkStream& stream, std::vector<uint8_t> leftover) : stream_(stream), leftover_(std::move(leftover)) {}

  awaitable<Result<std::vector<uint8_t>>> read(size_t n) {
    std::vector<uint8_t> out(n);
    size_t have = std::min(n, leftover_.size() - pos_);
    std::copy_n(leftover_.begin() + static_cast<ptrdiff_t>(pos_), have, out.begin());
    pos_ += have;
    if (have < n) {
      auto [ec, got] = co_await stream_.read_exactly(asio::buffer(out.data() + have, n - have));
      if (ec) co_return io_error(ec, "reading from the relay");
    }
    co_return out;
  }

  // Reads one whole frame: header, then payload.
  awaitable<Result<std::pair<uint8_t, std::vector<uint8_t>>>> read_frame() {
    QR_CO_TRY(auto header, co_await read(relayproto::FRAME_HEADER_SIZE));
    const uint32_t len = get_u32(header.data() + 1);
    if (len > relayproto::MAX_FRAME_PAYLOAD) co_return Error(fmt::format("{} frame too large: {} bytes", relayproto::frame_name(header[0]), len));
    QR_CO_TRY(auto payload, co_await read(len));
    co_return std::pair{header[0], std::move(payload)};
  }

  std::vector<uint8_t> rest() && {
    leftover_.erase(leftover_.begin(), leftover_.begin() + static_cast<ptrdiff_t>(pos_));
    return std::move(leftover_);
  }

 private:
  relaylink::LinkStream& stream_;
  std::vector<uint8_t> leftover_;
  size_t pos_ = 0;
};

struct Handshaken {
  std::unique_ptr<relaylink::LinkStream> stream;
  EndpointId id;
  relayproto::ServerInfo info;
  std::chrono::nanoseconds login_rtt{0};
  std::vector<uint8_t> early;
};

// TLS, the HTTP upgrade and the login, on a connected socket.
awaitable<Result<Handshaken>> handshake(const RelayClientOptions& options, const RelayTarget& target) {
  QR_CO_TRY(std::unique_ptr<relaylink::LinkStream> stream, co_await open_relay_stream(target, options.dial, options.tls));

  std::string request = fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: {}\r\nUser-Agent: quorvels-remote\r\n\r\n",
      relayproto::RELAY_PATH, target.authority, relayproto::UPGRADE_TOKEN);
  asio::const_buffer request_buffer = asio::buffer(request);
  {
    auto [ec, n] = co_await stream->write_all(std::span(&request_buffer, 1));
    if (ec) co_return io_error(ec, "sending the upgrade request to the relay");
  }

  boost::beast::flat_buffer buffer(16 * 1024);
  http::response_parser<http::empty_body> parser;
  parser.header_limit(8 * 1024);
  {
    auto [ec, n] = co_await stream->visit(
        [&](auto& s) { return http::async_read_header(s, buffer, parser, as_value); });
    if (ec) co_return io_error(ec, "reading the relay's upgrade response");
  }
  const auto& response = parser.get();
  if (response.result_int() != 101) {
    co_return Error(fmt::format("relay answered the upgrade with HTTP {} {}", response.result_int(),
                                printable(response.reason())));
  }
  if (!ascii_iequals(response[http::field::upgrade], relayproto::UPGRADE_TOKEN)) {
    co_return Error(fmt::format("relay upgraded to \"{}\" instead of \"{}\"",
                                printable(response[http::field::upgrade]), relayproto::UPGRADE_TOKEN));
  }
  auto data = buffer.data();
  const auto* p = static_cast<const uint8_t*>(data.data());
  ExactReader reader(*stream, std::vector<uint8_t>(p, p + data.size()));

  QR_CO_TRY(auto first, co_await reader.read_frame());
  if (first.first != static_cast<uint8_t>(relayproto::FrameType::challenge)) {
    co_return Error(fmt::format("relay sent a {} frame instead of a challenge", relayproto::frame_name(first.first)));
  }
  QR_CO_TRY(relayproto::Frame challenge_frame, relayproto::decode_frame(first.first, first.second));
  relayproto::Login login = relayproto::sign_login(options.secret_seed, std::get<relayproto::Challenge>(challenge_frame), target.authority);
  auto login_bytes = relayproto::encode_frame(login);
  asio::const_buffer login_buffer = asio::buffer(login_bytes);
  const uint64_t login_sent = options.clock.now_ns();
  {
    auto [ec, n] = co_await stream->write_all(std::span(&login_buffer, 1));
    if (ec) co_return io_error(ec, "sending the login to the relay");
  }

  auto answer_read = co_await reader.read_frame();
  if (!answer_read.ok()) co_return std::move(answer_read).error().context("waiting for the relay to accept the login");
  const auto login_rtt = std::chrono::nanoseconds(options.clock.now_ns() - login_sent);
  auto answer = std::move(answer_read).value();
  QR_CO_TRY(relayproto::Frame answer_frame, relayproto::decode_frame(answer.first, answer.second));
  if (auto* bye = std::get_if<relayproto::Goodbye>(&answer_frame)) {
    // The relay heard the login and turned it away: its reason says why.
    co_return Error(fmt::format("relay closed the link: {}", printable(bye->reason))).with_kind(ErrorKind::refused);
  }
  auto* info = std::get_if<relayproto::ServerInfo>(&answer_frame);
  if (!info) co_return Error(fmt::format("relay sent a {} frame instead of its server info", relayproto::frame_name(answer.first)));
  relayproto::ServerInfo server_info = *info;
  co_return Handshaken{std::move(stream), login.id, server_info, login_rtt, std::move(reader).rest()};
}

}  // namespace

RelayClient::RelayClient(Token, asio::any_io_executor executor, std::unique_ptr<relaylink::LinkStream> stream,
                         RelayTarget target, EndpointId id, relayproto::ServerInfo info,
                         std::chrono::nanoseconds login_rtt, const RelayClientOptions& options)
    : executor_(executor),
      stream_(std::move(stream)),
      target_(std::move(target)),
      id_(id),
      info_(info),
      login_rtt_(login_rtt),
      queue_(executor, options.send_queue_frames, options.send_queue_bytes),
      clock_(options.clock),
      quiet_(options.quiet),
      answer_within_(options.answer_within),
      watchdog_timer_(executor, options.clock) {}

RelayClient::~RelayClient() = default;

awaitable<Result<std::shared_ptr<RelayClient>>> RelayClient::connect(RelayClientOptions options) {
  if (sodium_init() < 0) co_return Error("cannot initialise libsodium");
  QR_CO_TRY(RelayTarget target, parse_relay_target(options.url));
  auto ex = co_await asio::this_coro::executor;
  ClockTimer timer(ex, options.clock);
  timer.expires_after(options.handshake_timeout);
  auto outcome = co_await (handshake(options, target) || timer.async_wait(asio::use_awaitable));
  std::string where = fmt::format("relay link to {}", options.url);
  if (outcome.index() == 1) {
    co_return Error(fmt::format("no answer within {} ms", options.handshake_timeout.count())).context(where);
  }
  auto done = std::get<0>(std::move(outcome));
  if (!done.ok()) co_return std::move(done).error().context(where);
  Handshaken h = std::move(done).value();
  auto client = std::make_shared<RelayClient>(Token{}, ex, std::move(h.stream), target, h.id, h.info, h.login_rtt,
                                              options);
  client->early_ = std::move(h.early);
  // What this end takes beyond single packets; a relay that does not know
  // the frame skips it.
  client->queue_.push(relayproto::encode_frame(relayproto::Features{relayproto::FEATURE_PACKET_BATCHES}));
  client->read_buffer_.resize(READ_BUFFER_SIZE);
  client->last_heard_ns_ = client->clock_.now_ns();
  spawn_logged(ex, client->run_writer(), "relay link writer");
  spawn_logged(ex, client->run_watchdog(), "relay link watchdog");
  logger(LOG_RELAY)->debug("relay link up relay={} id={}", options.url, client->id_.to_text());
  co_return client;
}

bool RelayClient::send(const EndpointId& dst, std::span<const uint8_t> packet) {
  if (packet.empty() || packet.size() > relayproto::MAX_PACKET_SIZE) return false;
  last_sent_ns_ = clock_.now_ns();
  return queue_.push(relayproto::encode_frame(relayproto::SendPacket{dst, packet}));
}

bool RelayClient::send_burst(const EndpointId& dst, const uint8_t* data, size_t len, size_t segment) {
  if (len == 0 || segment == 0 || segment > relayproto::MAX_PACKET_SIZE) return false;
  if (len <= segment) return send(dst, std::span<const uint8_t>(data, len));
  std::vector<uint8_t> frames;
  const size_t packets = (len + segment - 1) / segment;
  // (A segment too large for a batch's record goes in frames of its own.)
  if (relay_takes_batches_.load(std::memory_order_relaxed) &&
      segment + relayproto::BATCH_RECORD_HEADER <= relayproto::MAX_BATCH_RECORDS) {
    frames.reserve(len + packets * relayproto::BATCH_RECORD_HEADER +
                   (len / relayproto::MAX_BATCH_RECORDS + 1) * (relayproto::FRAME_HEADER_SIZE + dst.bytes.size()));
    for (size_t off = 0; off < len;) {
      relayproto::BatchWriter batch(frames, relayproto::FrameType::send_packets, dst);
      for (; off < len && batch.fits(std::min(segment, len - off)); off += segment) {
        batch.add(std::span<const uint8_t>(data + off, std::min(segment, len - off)));
      }
      batch.finish();
    }
  } else {
    frames.reserve(len + packets * (relayproto::FRAME_HEADER_SIZE + dst.bytes.size()));
    for (size_t off = 0; off < len; off += segment) {
      relayproto::append_frame(frames, relayproto::SendPacket{dst, std::span<const uint8_t>(data + off, std::min(segment, len - off))});
    }
  }
  last_sent_ns_ = clock_.now_ns();
  return queue_.push(std::move(frames));
}

void RelayClient::ping() {
  // One at a time: the link is a TCP connection, so an unanswered ping is
  // only late, and a newer one would be answered later still.
  if (closed_ || ping_out_) return;
  relayproto::Ping ping;
  randombytes_buf(ping.data.data(), ping.data.size());
  if (!queue_.push(relayproto::encode_frame(ping))) return;
  ping_out_ = ping;
  ping_sent_ns_ = clock_.now_ns();
}

awaitable<Result<RelayEvent>> RelayClient::receive() {
  for (;;) {
    if (!ready_.empty()) {
      RelayEvent e = std::move(ready_.front());
      ready_.pop_front();
      co_return e;
    }
    if (closed_) {
      std::lock_guard lock(closed_mu_);
      co_return close_reason_ ? *close_reason_ : Error("relay link closed");
    }
    std::span<const uint8_t> bytes;
    std::vector<uint8_t> early;
    if (!early_.empty()) {
      early = std::move(early_);
      early_.clear();
      bytes = early;
    } else {
      auto [ec, n] = co_await stream_->read_some(asio::buffer(read_buffer_));
      if (ec) {
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated) {
          Status end = reader_.finish();
          fail(end.ok() ? Error("relay closed the link") : std::move(end).error().context("relay closed the link"));
        } else {
          fail(io_error(ec, "relay link failed"));
        }
        continue;
      }
      last_heard_ns_ = clock_.now_ns();
      bytes = std::span<const uint8_t>(read_buffer_.data(), n);
    }
    std::optional<RelayEvent> event;
    Status s = reader_.feed(bytes, [&](uint8_t type, std::span<const uint8_t> payload) -> Status {
      QR_TRY_STATUS(on_frame(type, payload, event));
      if (event) {
        ready_.push_back(std::move(*event));
        event.reset();
      }
      return {};
    });
    if (!s.ok() && !closed_) fail(std::move(s).error().context("relay broke the protocol"));
  }
}

Status RelayClient::on_frame(uint8_t type, std::span<const uint8_t> payload, std::optional<RelayEvent>& out) {
  QR_TRY(relayproto::Frame frame, relayproto::decode_frame(type, payload));
  return std::visit(
      [&](auto& f) -> Status {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, relayproto::RecvPacket>) {
          out = RelayedPacket{f.src, std::vector<uint8_t>(f.packet.begin(), f.packet.end())};
        } else if constexpr (std::is_same_v<T, relayproto::RecvPackets>) {
          // Each packet an event of its own, in order, after those before.
          relayproto::for_each_packet(f.records, [&](std::span<const uint8_t> p) {
            ready_.push_back(RelayedPacket{f.src, std::vector<uint8_t>(p.begin(), p.end())});
          });
        } else if constexpr (std::is_same_v<T, relayproto::Features>) {
          relay_takes_batches_.store((f.bits & relayproto::FEATURE_PACKET_BATCHES) != 0, std::memory_order_relaxed);
        } else if constexpr (std::is_same_v<T, relayproto::PeerGone>) {
          out = RelayPeerGone{f.id, f.reason};
        } else if constexpr (std::is_same_v<T, relayproto::Ping>) {
          queue_.push(relayproto::encode_frame(relayproto::Pong{f.data}));
        } else if constexpr (std::is_same_v<T, relayproto::Pong>) {
          // Any bytes from the relay count as liveness; the answer to our
          // own ping is also a round trip.
          if (ping_out_ && ping_out_->data == f.data) {
            ping_out_.reset();
            out = RelayRoundTrip{std::chrono::nanoseconds(clock_.now_ns() - ping_sent_ns_)};
          }
        } else if constexpr (std::is_same_v<T, relayproto::UnknownFrame>) {
          // Skipped: a frame of a later version.
        } else if constexpr (std::is_same_v<T, relayproto::Goodbye>) {
          // Not a protocol error: the relay's last words. Stops the reading.
          fail(Error(fmt::format("relay closed the link: {}", printable(f.reason))));
          return Error("goodbye");
        } else {
          return Error(fmt::format("unexpected {} frame from the relay", relayproto::frame_name(type)));
        }
        return {};
      },
      frame);
}

void RelayClient::fail(Error error) {
  {
    std::lock_guard lock(closed_mu_);
    if (!close_reason_) close_reason_ = std::move(error);
  }
  close();
}

void RelayClient::close() {
  if (closed_.exchange(true)) return;
  {
    std::lock_guard lock(closed_mu_);
    if (!close_reason_) close_reason_ = Error("relay link closed");
  }
  queue_.close();
  asio::post(executor_, [self = shared_from_this()] {
    self->stream_->close();
    self->watchdog_timer_.cancel();
  });
}

awaitable<void> RelayClient::run_writer() {
  auto self = shared_from_this();
  relaylink::SendQueue::Observer none;
  error_code ec = co_await queue_.pump(*stream_, std::move(none));
  if (ec && !closed_) fail(io_error(ec, "writing to the relay failed"));
  close();
}

awaitable<void> RelayClient::run_watchdog() {
  auto self = shared_from_this();
  // The relay's keep-alives: silence for two and a half of their periods
  // ends the link.
  const uint64_t keepalive_limit = uint64_t{info_.keepalive_seconds} * 1'000'000'000ull * 5 / 2;
  const auto ns = [](std::chrono::milliseconds d) { return static_cast<uint64_t>(d.count()) * 1'000'000ull; };
  const auto tick = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(1), std::min(quiet_, answer_within_) / 4);
  while (!closed_) {
    watchdog_timer_.expires_after(tick);
    auto [ec] = co_await watchdog_timer_.async_wait(as_value);
    if (ec || closed_) co_return;
    const uint64_t now = clock_.now_ns(), heard = last_heard_ns_.load();
    if (keepalive_limit > 0 && now - heard > keepalive_limit) {
      fail(Error(fmt::format("relay sent nothing for {} seconds", keepalive_limit / 1'000'000'000ull)));
      co_return;
    }
    if (ping_out_) {
      if (now - ping_sent_ns_ >= ns(answer_within_)) {
        fail(Error(fmt::format("relay did not answer a ping within {} ms", answer_within_.count())));
        co_return;
      }
    } else if (last_sent_ns_.load() > heard && now - heard >= ns(quiet_)) {
      // Our packets go out and nothing comes back: is the link still there?
      ping();
    }
  }
}

}  // namespace quorvels::overlay
