// ConnectionCore: opening, accepting, writing, reading and releasing
// streams, and the stream callbacks of ngtcp2.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "overlay/quic/connection_core.hpp"

namespace quorvels::overlay {

namespace {

Error cancelled() { return Error("operation cancelled"); }

}  // namespace

std::shared_ptr<StreamState> ConnectionCore::stream(int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamState> ConnectionCore::add_stream(int64_t id) {
  auto s = std::make_shared<StreamState>(id);
  streams_[id] = s;
  return s;
}

// `queued` keeps a stream in send_queue_ at most once. A flow-blocked stream may be queued too:
// flush() drops it without a write, and on_extend_max_stream_data puts it back.
void ConnectionCore::enqueue_send(const std::shared_ptr<StreamState>& s) {
  if (s->queued || !s->open_in_quic || !s->wants_send()) return;
  s->queued = true;
  send_queue_.push_back(s);
}

// Connection credit for bytes just delivered. What fits under MAX_BUFFERED goes back to the peer
// at once, so a slow reader does not hold up other streams; the rest is owed. With 100 bytes of
// room, 300 arriving bytes extend the offset by 100 and leave 200 owed.
void ConnectionCore::received(size_t n) {
  if (n == 0 || !conn_) return;
  const uint64_t room = buffered_ < MAX_BUFFERED ? MAX_BUFFERED - buffered_ : 0;
  const uint64_t now = std::min<uint64_t>(n, room);
  buffered_ += n;
  owed_credit_ += n - now;
  if (now > 0) ngtcp2_conn_extend_max_offset(conn_, now);
}

// The counterpart of received(), for bytes that leave the buffers. After the 300 bytes above,
// reading 250 pays back the 200 owed; the other 50 pay nothing, as their credit went out on
// arrival.
void ConnectionCore::unbuffered(size_t n) {
  if (n == 0 || !conn_) return;
  buffered_ -= std::min<uint64_t>(buffered_, n);
  if (owed_credit_ > 0) {
    const uint64_t back = std::min<uint64_t>(owed_credit_, n);
    owed_credit_ -= back;
    ngtcp2_conn_extend_max_offset(conn_, back);
  }
}

// `stream_too` is false for bytes thrown away because reading has ended: the stream's own window
// need not grow, but credit owed on the connection still has to go back.
void ConnectionCore::credit(StreamState& s, size_t n, bool stream_too) {
  if (n == 0 || !conn_) return;
  unbuffered(n);
  if (stream_too && s.open_in_quic) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
}

void ConnectionCore::read_from_handle(StreamState& s, size_t n) {
  if (n == 0) return;
  credit(s, n, true);
  // The new credit may be worth a MAX_STREAM_DATA or MAX_DATA frame.
  schedule_flush_behind_callers();
}

void ConnectionCore::written_by_handle(const std::shared_ptr<StreamState>& s) {
  enqueue_send(s);
  schedule_flush_behind_callers();
}

// --- Opening and accepting. ---

void ConnectionCore::open_bi(Waiter<StreamResult> waiter) {
  if (!usable()) {
    waiter.complete(close_reason().value_or(CloseReason{}).to_error());
    return;
  }
  // Parked even if a stream could open at once, so that older waiters are served first.
  open_waiters_.park(std::move(waiter), weak_from_this(), StreamResult(cancelled()));
  open_waiting_streams();
  schedule_flush();
}

void ConnectionCore::open_waiting_streams() {
  while (!open_waiters_.empty() && usable()) {
    int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // on_extend_max_local_streams_bidi comes back here
    // Popped only after an answer other than blocked, so a waiter held up by the peer's stream
    // limit keeps its place. Another error fails this waiter alone.
    Waiter<StreamResult> w = open_waiters_.pop_front();
    if (rv != 0) {
      w.complete(Error(std::string("failed to open a stream: ") + ngtcp2_strerror(rv)));
      continue;
    }
    w.complete(add_stream(id));
  }
}

int ConnectionCore::on_extend_max_local_streams_bidi() {
  streams_extended_event_ = true;
  return 0;
}

void ConnectionCore::accept_bi(Waiter<StreamResult> waiter) {
  if (!usable()) {
    waiter.complete(close_reason().value_or(CloseReason{}).to_error());
    return;
  }
  // A waiter is parked only when no stream is ready, and on_stream_open queues a stream only when
  // no one waits, so the two queues are not filled together.
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    waiter.complete(std::move(s));
    return;
  }
  accept_waiters_.park(std::move(waiter), weak_from_this(), StreamResult(cancelled()));
}

std::shared_ptr<StreamState> ConnectionCore::try_accept_bi() {
  if (!usable() || incoming_.empty()) return nullptr;
  auto s = std::move(incoming_.front());
  incoming_.pop_front();
  return s;
}

int ConnectionCore::on_stream_open(int64_t id) {
  auto s = add_stream(id);
  if (!accept_waiters_.empty()) {
    Waiter<StreamResult> w = accept_waiters_.pop_front();
    w.complete(std::move(s));
  } else {
    incoming_.push_back(std::move(s));
  }
  return 0;
}

// --- Sending. ---

void ConnectionCore::fill_send_buffer(StreamState& s) {
  // With 10 bytes of room and 30 to write, 10 are appended and 20 stay in write_rest.
  // on_acked_stream_data calls again when acknowledgements have freed space.
  while (!s.write_rest.empty() && s.send.size() < SEND_BUFFER_LIMIT) {
    size_t n = std::min(s.write_rest.size(), SEND_BUFFER_LIMIT - s.send.size());
    s.send.append(s.write_rest.first(n));
    s.write_rest = s.write_rest.subspan(n);
  }
  // A write is done when its last byte is buffered, even if that filled the buffer. A wait for
  // room has no bytes, so it needs the size below the limit.
  const bool done = s.write_rest.empty() && (!s.want_room || s.send.size() < SEND_BUFFER_LIMIT);
  if (done) s.write_waiter.complete(Status{});
}

// `data` is held as a span until it fits, so the caller's memory has to stay valid until the
// waiter completes. Refusals come first and leave a parked write untouched.
void ConnectionCore::park_write(const std::shared_ptr<StreamState>& s, std::span<const uint8_t> data,
                                bool want_room, Waiter<Status> waiter) {
  if (s->send_error) {
    waiter.complete(*s->send_error);
    return;
  }
  if (s->fin_wanted) {
    waiter.complete(Error("the stream is already finished"));
    return;
  }
  if (s->write_waiter.pending()) {
    waiter.complete(Error("another write is in progress on this stream"));
    return;
  }
  s->write_rest = data;
  s->want_room = want_room;
  s->write_waiter = std::move(waiter);
  fill_send_buffer(*s);
  if (s->write_waiter.pending()) {
    // Cancelling drops only what has not reached the send buffer. Bytes already appended still go
    // out, and the error does not say how many.
    s->write_waiter.on_cancel([weak = std::weak_ptr<StreamState>(s)] {
      if (auto st = weak.lock()) {
        st->write_rest = {};
        st->write_waiter.complete(cancelled());
      }
    });
  }
  enqueue_send(s);
  schedule_flush();
}

void ConnectionCore::write(const std::shared_ptr<StreamState>& s, std::span<const uint8_t> data,
                           Waiter<Status> waiter) {
  park_write(s, data, false, std::move(waiter));
}

void ConnectionCore::wait_for_room(const std::shared_ptr<StreamState>& s, Waiter<Status> waiter) {
  park_write(s, {}, true, std::move(waiter));
}

void ConnectionCore::finish(const std::shared_ptr<StreamState>& s, Waiter<Status> waiter) {
  // The FIN goes right after what is in `send`, so finishing during a parked write would cut off
  // the bytes in write_rest.
  if (s->write_waiter.pending()) {
    waiter.complete(Error("another write is in progress on this stream"));
    return;
  }
  if (s->send_error) {
    waiter.complete(*s->send_error);
    return;
  }
  s->fin_wanted = true;
  enqueue_send(s);
  schedule_flush();
  waiter.complete(Status{});
}

int ConnectionCore::on_acked_stream_data(int64_t id, uint64_t, uint64_t len) {
  auto s = stream(id);
  if (!s) return 0;
  // ngtcp2 reports acknowledged stream bytes in order, so they are the oldest in `send` and the
  // offset is not needed. Consuming them sooner would pull them from under a retransmission.
  s->send.consume(static_cast<size_t>(len));
  if (s->write_waiter.pending()) {
    fill_send_buffer(*s);
    enqueue_send(s);
  }
  return 0;
}

int ConnectionCore::on_extend_max_stream_data(int64_t id) {
  if (auto s = stream(id)) {
    s->flow_blocked = false;
    enqueue_send(s);
  }
  return 0;
}

// The first error stays. flush() and probe_stopped_streams learn of the stop from a failed write
// and have no code; one that on_stream_close brings later does not replace their error.
void ConnectionCore::on_stopped_by_peer(StreamState& s, std::optional<uint64_t> code) {
  // ngtcp2 answered the STOP_SENDING with RESET_STREAM by itself.
  if (!s.send_error) {
    s.send_error = code ? Error(fmt::format("stream stopped by peer with code {}", *code)).with_stream_code(*code)
                        : Error("stream stopped by peer");
  }
  s.write_rest = {};
  s.write_waiter.complete(*s.send_error);
}

// A parked writer whose stream is not queued makes no write attempt, so it would not notice a
// STOP_SENDING. A queued but flow-blocked stream is checked too, because flush() drops it without
// asking ngtcp2.
void ConnectionCore::probe_stopped_streams() {
  if (!conn_ || !usable()) return;
  uint8_t none = 0;
  for (auto& [id, s] : streams_) {
    // A queued stream learns it from its next write attempt in flush().
    if (!s->write_waiter.pending() || (s->queued && !s->flow_blocked)) continue;
    // With no room to write, ngtcp2 only checks the stream's state.
    ngtcp2_ssize data_len = -1;
    ngtcp2_ssize rv =
        ngtcp2_conn_writev_stream(conn_, nullptr, nullptr, &none, 0, &data_len, 0, id, nullptr, 0, clock_.now_ns());
    if (rv == NGTCP2_ERR_STREAM_SHUT_WR || rv == NGTCP2_ERR_STREAM_NOT_FOUND) on_stopped_by_peer(*s, std::nullopt);
  }
}

void ConnectionCore::reset_send(const std::shared_ptr<StreamState>& s, uint64_t code) {
  if (s->fin_wanted || s->send_error) return;
  s->send_error = Error("stream reset locally");
  s->write_rest = {};
  s->write_waiter.complete(*s->send_error);
  if (conn_ && usable() && s->open_in_quic) {
    ngtcp2_conn_shutdown_stream_write(conn_, s->id, code);
    schedule_flush();
  }
}

// --- Receiving. ---

void ConnectionCore::serve_read(StreamState& s) {
  if (!s.read_waiter.pending()) return;
  if (s.read_filled < s.read_buf.size() && !s.recv.empty()) {
    size_t n = s.recv.read(s.read_buf.subspan(s.read_filled));
    credit(s, n, true);
    s.read_filled += n;
  }
  // Bytes already in the reader's buffer go out before the end of the stream or an error; the next
  // read gets those.
  if (s.read_filled > 0) {
    size_t n = s.read_filled;
    s.read_filled = 0;
    s.read_buf = {};
    s.read_waiter.complete(n);
  } else if (s.read_buf.empty() && !s.recv.empty()) {
    s.read_waiter.complete(s.recv.size());
  } else if (s.fin_received) {
    s.read_waiter.complete(size_t{0});
  } else if (s.recv_error) {
    s.read_waiter.complete(*s.recv_error);
  }
}

void ConnectionCore::read(const std::shared_ptr<StreamState>& s, std::span<uint8_t> out,
                          Waiter<Result<size_t>> waiter) {
  // park_read takes an empty buffer as a wait for bytes to arrive, so a plain empty read must end
  // here. With another read pending it goes on, to be refused.
  if (out.empty() && !s->read_waiter.pending()) {
    waiter.complete(size_t{0});
    return;
  }
  park_read(s, out, std::move(waiter));
}

void ConnectionCore::wait_readable(const std::shared_ptr<StreamState>& s, Waiter<Result<size_t>> waiter) {
  park_read(s, {}, std::move(waiter));
}

void ConnectionCore::park_read(const std::shared_ptr<StreamState>& s, std::span<uint8_t> out,
                               Waiter<Result<size_t>> waiter) {
  if (s->read_waiter.pending()) {
    waiter.complete(Error("another read is in progress on this stream"));
    return;
  }
  s->read_buf = out;
  s->read_waiter = std::move(waiter);
  serve_read(*s);
  if (s->read_waiter.pending()) {
    s->read_waiter.on_cancel([weak = std::weak_ptr<StreamState>(s)] {
      if (auto st = weak.lock()) {
        // Bytes already placed in the buffer are delivered, not lost.
        size_t n = st->read_filled;
        st->read_filled = 0;
        st->read_buf = {};
        if (n > 0) {
          st->read_waiter.complete(n);
        } else {
          st->read_waiter.complete(cancelled());
        }
      }
    });
  } else {
    // Credit given back may be worth a MAX_STREAM_DATA frame.
    schedule_flush();
  }
}

int ConnectionCore::on_recv_stream_data(uint32_t flags, int64_t id, const uint8_t* data, size_t len) {
  auto s = stream(id);
  // Counted in before anything else, because each path below counts bytes out again through
  // credit() or unbuffered(), even for a stream already gone.
  received(len);
  if (!s) {
    unbuffered(len);
    return 0;
  }
  if (s->recv_stopped) {
    credit(*s, len, false);
    return 0;
  }
  if (len > 0 && s->read_waiter.pending() && !s->read_buf.empty() && s->recv.empty()) {
    // A reader is waiting and nothing is queued before this: one copy, not two.
    size_t n = std::min(len, s->read_buf.size() - s->read_filled);
    // With a 100-byte buffer and 140 bytes arriving, 100 go here and 40 to `recv` for the next
    // read. Requiring an empty `recv` keeps the bytes in order.
    std::memcpy(s->read_buf.data() + s->read_filled, data, n);
    s->read_filled += n;
    credit(*s, n, true);
    data += n;
    len -= n;
  }
  if (len > 0) s->recv.append({data, len});
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  // The read is listed, not completed, so that it can gather several packets of a burst.
  // read_listed prevents a second entry and has to be cleared when the list is served, or later
  // data would not list the stream again.
  if (s->read_waiter.pending() && !s->read_listed) {
    s->read_listed = true;
    readable_.push_back(s);
  }
  return 0;
}

int ConnectionCore::on_stream_reset(int64_t id, uint64_t code) {
  auto s = stream(id);
  if (!s) return 0;
  if (!s->recv_error) s->recv_error = Error(fmt::format("stream reset by peer with code {}", code)).with_stream_code(code);
  const size_t dropped = s->recv.consume(s->recv.size());
  credit(*s, dropped, false);
  // serve_read looks at the FIN before the error; left set, it would report a normal end although
  // buffered data was just dropped.
  s->fin_received = false;
  serve_read(*s);
  return 0;
}

void ConnectionCore::stop_receive(const std::shared_ptr<StreamState>& s, uint64_t code) {
  if (s->recv_stopped) return;
  s->recv_stopped = true;
  const size_t dropped = s->recv.consume(s->recv.size());
  credit(*s, dropped, false);
  // After a FIN or a reset the peer has nothing more to send, so there is nothing to stop.
  const bool stop_peer = !s->fin_received && !s->recv_error;
  if (stop_peer && conn_ && usable() && s->open_in_quic) ngtcp2_conn_shutdown_stream_read(conn_, s->id, code);
  schedule_flush();
}

int ConnectionCore::on_stream_close(uint32_t flags, int64_t id, uint64_t code) {
  auto s = stream(id);
  if (s) {
    s->open_in_quic = false;
    const bool finished_send = s->fin_wanted && s->fin_sent;
    if (!s->fin_received && !s->recv_error) s->recv_error = Error("stream is closed");
    if (!finished_send) {
      // Our direction ended early and not by us: the peer stopped it.
      std::optional<uint64_t> peer_code;
      if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) peer_code = code;
      // A stream reset locally comes through here too, but keeps the error that reset_send set.
      on_stopped_by_peer(*s, peer_code);
    }
    serve_read(*s);
    streams_.erase(id);
  }
  // A stream the peer opened makes room for another.
  if (conn_ && !ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
  return 0;
}

}  // namespace quorvels::overlay
