#include "overlay/connection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "overlay/quic/connection_core.hpp"

namespace quorvels::overlay {

ExactRead ExactRead::finished_early(size_t got, size_t wanted) {
  ExactRead r(got, true, Error(fmt::format("stream finished early after {} of {} bytes", got, wanted)));
  return r;
}

// --- Connection. ---

std::shared_ptr<Connection> Connection::wrap(const std::shared_ptr<ConnectionCore>& core) {
  return std::shared_ptr<Connection>(new Connection(core));
}

// Copies what must still be answered once the core has gone: the shared ending, the peer's id and
// the protocol.
Connection::Connection(const std::shared_ptr<ConnectionCore>& core)
    : core_(core), ending_(core->ending()), remote_id_(core->remote_id()), alpn_(core->alpn()) {}

Connection::~Connection() {
  // Posted, as the last handle may go on any thread; the captured core stays alive until the
  // strand has run this.
  if (auto core = this->core()) asio::post(core->strand(), [core] { core->on_handle_released(); });
}

Error Connection::ended() const { return close_reason().value_or(CloseReason{}).to_error(); }

const EndpointId& Connection::remote_id() const { return remote_id_; }
const std::string& Connection::alpn() const { return alpn_; }

BiStream Connection::make_stream(std::shared_ptr<StreamState> state) {
  auto self = shared_from_this();
  return BiStream{SendStream(self, state), RecvStream(self, state)};
}

asio::awaitable<Result<BiStream>> Connection::open_bi() {
  auto core = this->core();
  if (!core) co_return ended();
  auto start = [core](Waiter<ConnectionCore::StreamResult> w) { core->open_bi(std::move(w)); };
  auto r = co_await park_here<ConnectionCore::StreamResult>(core->strand(), std::move(start));
  if (!r) co_return std::move(r).error();
  co_return make_stream(std::move(*r));
}

asio::awaitable<Result<BiStream>> Connection::accept_bi() {
  auto core = this->core();
  if (!core) co_return ended();
  auto start = [core](Waiter<ConnectionCore::StreamResult> w) { core->accept_bi(std::move(w)); };
  auto r = co_await park_here<ConnectionCore::StreamResult>(core->strand(), std::move(start));
  if (!r) co_return std::move(r).error();
  co_return make_stream(std::move(*r));
}

std::optional<BiStream> Connection::try_accept_bi() {
  auto core = this->core();
  // A close recorded here counts at once, before the core has acted on it.
  if (!core || ending_->get()) return std::nullopt;
  expect_endpoint_thread(core->strand());
  auto s = core->try_accept_bi();
  if (!s) return std::nullopt;
  return make_stream(std::move(s));
}

void Connection::close(uint64_t code, std::string_view reason) {
  if (auto core = this->core()) core->close_from_handle(code, std::string(reason));
}

std::optional<CloseReason> Connection::close_reason() const {
  if (auto reason = ending_->get()) return reason;
  // No reason and a living core mean the connection is still usable, so callers that failed to
  // lock the core get a value here.
  if (!core_.expired()) return std::nullopt;
  // The core went since the first look; it recorded why before it went.
  if (auto reason = ending_->get()) return reason;
  return CloseReason{CloseReason::Kind::closed_locally, 0, "connection closed"};
}

asio::awaitable<uint64_t> Connection::unread_bytes() {
  auto core = this->core();
  if (!core) co_return 0;
  expect_endpoint_thread(core->strand());
  co_return core->unread_bytes();
}

asio::awaitable<uint64_t> Connection::loss_deadline() {
  auto core = this->core();
  if (!core) co_return UINT64_MAX;
  expect_endpoint_thread(core->strand());
  co_return core->loss_deadline();
}

asio::awaitable<CloseReason> Connection::closed() {
  auto core = this->core();
  if (!core) co_return close_reason().value_or(CloseReason{});
  auto start = [core](Waiter<CloseReason> w) { core->wait_closed(std::move(w)); };
  co_return co_await park_here<CloseReason>(core->strand(), std::move(start));
}

// --- SendStream. ---

SendStream& SendStream::operator=(SendStream&& o) noexcept {
  // Assigning over a live half releases that half first, which resets its direction; the self
  // check keeps a stream moved onto itself from being reset.
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
  }
  return *this;
}

SendStream::~SendStream() { release(); }

void SendStream::release() {
  if (!state_) return;
  if (auto core = conn_->core()) {
    asio::post(core->strand(), [core, state = std::move(state_)] { core->reset_send(state, 0); });
  }
  state_.reset();
  // Goes last: this may destroy the Connection, whose destructor posts on_handle_released(), and
  // the strand should get the stream's reset before that.
  conn_.reset();
}

int64_t SendStream::id() const { return state_ ? state_->id : -1; }

asio::awaitable<Status> SendStream::write_all(std::span<const uint8_t> data) {
  if (!state_) co_return Error("empty stream handle");
  auto core = conn_->core();
  if (!core) co_return send_failure();
  auto state = state_;
  expect_endpoint_thread(core->strand());
  // With room in the send buffer the bytes go in right here, and the stream
  // joins the queue of streams with something to send.
  if (state->send_error) co_return *state->send_error;
  if (!state->fin_wanted && state->send.size() + data.size() <= ConnectionCore::SEND_BUFFER_LIMIT) {
    state->send.append(data);
    core->written_by_handle(state);
    co_return Status{};
  }
  auto start = [core, state, data](Waiter<Status> w) { core->write(state, data, std::move(w)); };
  co_return co_await park_here<Status>(core->strand(), std::move(start));
}

asio::awaitable<Result<size_t>> SendStream::prepare(size_t n, std::span<std::span<uint8_t>> out) {
  if (!state_) co_return Error("empty stream handle");
  auto core = conn_->core();
  if (!core) co_return send_failure();
  auto state = state_;
  expect_endpoint_thread(core->strand());
  for (;;) {
    if (state->send_error) co_return *state->send_error;
    if (state->fin_wanted) co_return Error("the stream is already finished");
    constexpr size_t limit = ConnectionCore::SEND_BUFFER_LIMIT;
    const size_t room = limit - std::min(state->send.size(), limit);
    if (room > 0) co_return state->send.reserve(std::min(n, room), out);
    auto start = [core, state](Waiter<Status> w) { core->wait_for_room(state, std::move(w)); };
    Status waited = co_await park_here<Status>(core->strand(), std::move(start));
    if (!waited.ok()) co_return std::move(waited).error();
  }
}

void SendStream::commit(size_t n) {
  if (!state_) return;
  // Bytes for a stream that can no longer send are dropped; the next
  // prepare() or finish() reports why.
  const bool open = !state_->send_error && !state_->fin_wanted;
  state_->send.commit(open ? n : 0);
  if (n == 0 || !open) return;
  if (auto core = conn_->core()) {
    expect_endpoint_thread(core->strand());
    core->written_by_handle(state_);
  }
}

asio::awaitable<Status> SendStream::finish() {
  if (!state_) co_return Error("empty stream handle");
  auto core = conn_->core();
  if (!core) {
    // Finishing again is no error, as long as nothing failed.
    if (!state_->send_error && state_->fin_wanted) co_return Status{};
    co_return send_failure();
  }
  auto state = state_;
  auto start = [core, state](Waiter<Status> w) { core->finish(state, std::move(w)); };
  co_return co_await park_here<Status>(core->strand(), std::move(start));
}

void SendStream::reset(uint64_t code) {
  if (!state_) return;
  if (auto core = conn_->core()) {
    expect_endpoint_thread(core->strand());
    core->reset_send(state_, code);
  }
}

bool SendStream::abandoned() const {
  if (!state_ || state_->send_error) return true;
  return conn_->close_reason().has_value();
}

Error SendStream::send_failure() const {
  if (state_->send_error) return *state_->send_error;
  if (state_->fin_wanted) return Error("the stream is already finished");
  return conn_->ended();
}

// --- RecvStream. ---

RecvStream& RecvStream::operator=(RecvStream&& o) noexcept {
  if (this != &o) {
    release();
    conn_ = std::move(o.conn_);
    state_ = std::move(o.state_);
  }
  return *this;
}

RecvStream::~RecvStream() { release(); }

void RecvStream::release() {
  if (!state_) return;
  if (auto core = conn_->core()) {
    asio::post(core->strand(), [core, state = std::move(state_)] { core->stop_receive(state, 0); });
  }
  state_.reset();
  conn_.reset();
}

int64_t RecvStream::id() const { return state_ ? state_->id : -1; }

namespace {

// The fast path of a read: when bytes are waiting (or the end, or a
// failure), the read completes right here. `take` consumes waiting bytes
// from the buffer and says how many; their credit goes back at once (the
// frame that carries it goes with the connection's next flush). Without a
// core (the connection ended and went) what is left in the buffer can still
// be read, and then the read fails with why the connection ended.
template <class Take, class Ended>
std::optional<Result<size_t>> read_waiting(const std::shared_ptr<ConnectionCore>& core,
                                           const std::shared_ptr<StreamState>& state, Take take, Ended ended) {
  if (core) expect_endpoint_thread(core->strand());
  if (!state->recv.empty()) {
    const size_t n = take(state->recv);
    if (core) core->read_from_handle(*state, n);
    return Result<size_t>(n);
  }
  if (state->fin_received) return Result<size_t>(size_t{0});
  if (state->recv_error) return Result<size_t>(*state->recv_error);
  if (!core) return Result<size_t>(ended());
  return std::nullopt;
}

}  // namespace

asio::awaitable<Result<size_t>> RecvStream::read_some(std::span<uint8_t> buf) {
  if (!state_) co_return Error("empty stream handle");
  if (buf.empty()) co_return size_t{0};
  auto core = conn_->core();
  auto state = state_;
  auto done = read_waiting(core, state, [buf](ByteQueue& recv) { return recv.read(buf); },
                           [this] { return conn_->ended(); });
  if (done) co_return std::move(*done);
  auto start = [core, state, buf](Waiter<Result<size_t>> w) { core->read(state, buf, std::move(w)); };
  co_return co_await park_here<Result<size_t>>(core->strand(), std::move(start));
}

asio::awaitable<Result<size_t>> RecvStream::take_some(size_t max, ByteQueue::Taken& out) {
  out.clear();
  if (!state_) co_return Error("empty stream handle");
  if (max == 0) co_return size_t{0};
  auto core = conn_->core();
  auto state = state_;
  for (;;) {
    auto done = read_waiting(core, state, [max, &out](ByteQueue& recv) { return recv.take(max, out); },
                             [this] { return conn_->ended(); });
    if (done) co_return std::move(*done);
    auto start = [core, state](Waiter<Result<size_t>> w) { core->wait_readable(state, std::move(w)); };
    auto waited = co_await park_here<Result<size_t>>(core->strand(), std::move(start));
    if (!waited) co_return std::move(waited).error();
  }
}

asio::awaitable<ExactRead> RecvStream::read_exact(std::span<uint8_t> buf) {
  size_t got = 0;
  // The rest of the buffer is not empty inside the loop, so a 0 from read_some() can only be the
  // peer's finish. Four bytes and then the end, for a buffer of 10, give finished_early(4, 10).
  while (got < buf.size()) {
    auto r = co_await read_some(buf.subspan(got));
    if (!r) co_return ExactRead::failed(got, std::move(r).error());
    if (*r == 0) co_return ExactRead::finished_early(got, buf.size());
    got += *r;
  }
  co_return ExactRead::complete(got);
}

asio::awaitable<Result<std::vector<uint8_t>>> RecvStream::read_to_end(size_t limit) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> chunk(64 * 1024);
  for (;;) {
    auto r = co_await read_some(chunk);
    if (!r) co_return std::move(r).error();
    if (*r == 0) co_return out;
    // Checked before the insert, so `out` never grows past the limit: with a limit of 100 and 90
    // bytes held, 10 more pass and 11 fail. On failure the bytes read so far are dropped.
    if (out.size() + *r > limit) co_return Error(fmt::format("stream is longer than {} bytes", limit));
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(*r));
  }
}

void RecvStream::stop(uint64_t code) {
  if (!state_) return;
  if (auto core = conn_->core()) {
    expect_endpoint_thread(core->strand());
    core->stop_receive(state_, code);
  }
}

}  // namespace quorvels::overlay
