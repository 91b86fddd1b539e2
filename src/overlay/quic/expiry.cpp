// A connection's timer: it follows ngtcp2's expiry, and tells the route when
// loss probes go unanswered.
#include "overlay/quic/connection_core.hpp"

#include <boost/asio/bind_executor.hpp>

#include <algorithm>

namespace quorvels::overlay {

namespace {

// Loss probes in a row, unacknowledged, that make discovery check the path.
constexpr size_t UNANSWERED_PROBES = 2;

// The shortest wait for a timer of the connection's own: see update_timer.
constexpr uint64_t MIN_ACK_WAIT_NS = 1'000'000;

}  // namespace

// --- Timer. ---

void ConnectionCore::update_timer() {
  uint64_t deadline;
  if (state_ == State::closing || state_ == State::draining) {
    deadline = close_deadline_;
  } else if (state_ == State::finished || !conn_) {
    return;
  } else {
    deadline = ngtcp2_conn_get_expiry(conn_);
    // What is still due within a millisecond after a flush is an
    // acknowledgement's delay, an eighth of the round trip: tens of
    // microseconds on loopback or a LAN. Waiting that little sends an
    // acknowledgement on its own for nearly every request, which costs a
    // wake-up and a packet on both sides; after a millisecond it usually
    // rides on the answer, or one covers many. The peer's loss timers allow
    // for the default 25 ms.
    const uint64_t now = clock_.now_ns();
    if (deadline > now) deadline = std::max(deadline, now + MIN_ACK_WAIT_NS);
  }
  if (deadline == UINT64_MAX) return;
  // A timer already due earlier will look again when it fires.
  if (timer_armed_ && timer_deadline_ <= deadline) return;
  timer_armed_ = true;
  timer_deadline_ = deadline;
  timer_.expires_at(deadline);
  timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
    if (ec == asio::error::operation_aborted) return;
    if (auto self = weak.lock()) self->on_timer();
  }));
}

void ConnectionCore::on_timer() {
  timer_armed_ = false;
  const uint64_t now = clock_.now_ns();
  if (state_ == State::closing || state_ == State::draining) {
    if (now >= close_deadline_) {
      finish_now(close_reason().value_or(CloseReason{}));
    } else {
      update_timer();
    }
    return;
  }
  if (state_ == State::finished || !conn_) return;
  const size_t probes_before = probes_sent();
  if (int rv = ngtcp2_conn_handle_expiry(conn_, now); rv != 0) {
    fail(rv);
    return;
  }
  probing_ = probes_sent() > probes_before;
  // A second probe in a row without an acknowledgement: the path may be
  // dead (a peer that restarted elsewhere), and discovery need not wait
  // for its heartbeat to find out.
  if (probing_ && probes_sent() >= UNANSWERED_PROBES && state_ == State::established) {
    if (const auto& route = path_.route(); route && route->on_unanswered) route->on_unanswered();
  }
  flush();
  probing_ = false;
}

uint64_t ConnectionCore::loss_deadline() const {
  if (!conn_) return UINT64_MAX;
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.loss_detection_timer;
}

size_t ConnectionCore::probes_sent() const {
  ngtcp2_conn_stat stat;
  ngtcp2_conn_get_conn_stat(conn_, &stat);
  return stat.pto_count;
}

}  // namespace quorvels::overlay
