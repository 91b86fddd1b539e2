// How a connection ends: closed by us, by the peer, by an error or a time-out;
// the close reason, and the waits for the handshake and the end.
#include "overlay/quic/connection_core.hpp"

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <string>
#include <utility>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace quorvels::overlay {

namespace {

// "TLS alert 42: Certificate is bad" for the QUIC crypto error 0x12a.
std::string alert_text(uint64_t code) {
  // QUIC carries a TLS alert as 0x100 plus its one-byte number, so only 0x100 to 0x1ff holds one.
  // Other codes give an empty string.
  if (code < 0x100 || code > 0x1ff) return {};
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(code - 0x100));
  return fmt::format("TLS alert {}: {}", code - 0x100, name ? name : "unknown");
}

// TLS alert 120, no_application_protocol, in the same QUIC form: 0x178.
constexpr uint64_t NO_APPLICATION_PROTOCOL = 0x100 + 120;

}  // namespace

// --- Endings. ---

CloseReason ConnectionCore::peer_close_reason() {
  // Reads from conn_, so it has to run before finish_now frees it.
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_conn_get_connection_close_error(conn_, &cc);
  // The peer's words, shown in logs and error reports: escaped here, once.
  std::string text = escaped(std::string_view(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0));
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return CloseReason{CloseReason::Kind::closed_by_peer, cc.error_code, text};
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return CloseReason{CloseReason::Kind::timed_out};
    default:
      // On the dialling side this alert replaces even the peer's own text. Otherwise the alert's
      // name only fills in when the peer sent no words: 0x12a with an empty reason gives "TLS
      // alert 42: ...".
      if (!server_ && cc.error_code == NO_APPLICATION_PROTOCOL) {
        text = "the remote endpoint does not serve " + alpn_;
      } else if (text.empty()) {
        text = alert_text(cc.error_code);
      }
      return CloseReason{CloseReason::Kind::transport_error, cc.error_code, text, true};
  }
}

// Sorts library errors by what may still be sent: draining and closing wait out a period,
// time-outs and drops finish at once without a packet, and the rest send CONNECTION_CLOSE first.
void ConnectionCore::fail(int liberr) {
  if (state_ == State::finished) return;
  switch (liberr) {
    case NGTCP2_ERR_DRAINING:
      // A stateless reset carries no close frame, so there is no peer reason to read.
      enter_draining(stateless_reset_ ? CloseReason{CloseReason::Kind::reset} : peer_close_reason());
      return;
    case NGTCP2_ERR_CLOSING:
      // Our close is already under way, with its reason and deadline set.
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      finish_now(CloseReason{CloseReason::Kind::timed_out});
      return;
    case NGTCP2_ERR_DROP_CONN:
      finish_now(CloseReason{CloseReason::Kind::transport_error, 0, "connection dropped"});
      return;
    case NGTCP2_ERR_CRYPTO: {
      // The peer gets the bare alert with no reason text; the fuller explanation stays in our
      // CloseReason. Alert 42 becomes code 0x12a on both sides.
      uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
      const bool wrong_peer = link_.peer_mismatch && link_.expected_peer;
      std::string text = wrong_peer ? "the remote endpoint is not " + link_.expected_peer->to_text()
                                    : "TLS handshake failed: " + alert_text(0x100u + alert);
      CloseReason why{CloseReason::Kind::transport_error, 0x100u + alert, text};
      if (wrong_peer) why.error_kind = ErrorKind::wrong_peer;
      enter_closing(cc, std::move(why));
      return;
    }
    default: {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_default(&cc);
      // Must come before the next line, which reads the error_code that this call derives from
      // liberr.
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, liberr, nullptr, 0);
      enter_closing(cc, CloseReason{CloseReason::Kind::transport_error, cc.error_code, ngtcp2_strerror(liberr)});
      return;
    }
  }
}

void ConnectionCore::close(uint64_t code, const std::string& reason) {
  if (!usable()) return;
  // cc only points at the bytes of `reason`, which therefore must live until enter_closing has
  // written the packet.
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_default(&cc);
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  // A server that refuses a client at once still confirms the handshake
  // first: the client then sees a connection closed with our reason rather
  // than a failed dial.
  if (confirmation_owed_) flush();
  enter_closing(cc, CloseReason{CloseReason::Kind::closed_locally, code, reason});
}

void ConnectionCore::close_from_handle(uint64_t code, std::string reason) {
  // Only the call that records the first reason posts the close. Until that task runs,
  // close_reason() is set while usable() still holds; the waits below allow for this.
  if (!ending_->set_first(CloseReason{CloseReason::Kind::closed_locally, code, reason})) return;
  asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] { self->close(code, reason); });
}

void ConnectionCore::on_handle_released() {
  if (usable()) close(0, {});
}

void ConnectionCore::enter_closing(const ngtcp2_connection_close_error& ccerr, CloseReason reason) {
  if (!usable()) return;
  log_->debug("closing conn={} reason={}", label_, reason.to_string());
  // Fails the waiters while the streams are still listed; the reason kept may be an earlier one
  // than `reason`.
  set_closed(std::move(reason));
  state_ = State::closing;
  tx_pending_.clear();
  const uint64_t now = clock_.now_ns();
  // In the draining period QUIC forbids sending, even a close.
  if (conn_ && !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::vector<uint8_t> buf(std::max<size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn_), 1500));
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, buf.data(), buf.size(), &ccerr, now);
    if (n > 0) {
      close_packet_.assign(buf.begin(), buf.begin() + n);
      paths().send(path_, close_packet_.data(), close_packet_.size(), close_packet_.size());
    }
  }
  // Nothing was written, so there is no close to wait out. The state is already closing, so
  // finish_now does not log the end twice.
  if (close_packet_.empty()) {
    finish_now(close_reason().value_or(CloseReason{}));
    return;
  }
  // Three probe timeouts, in nanoseconds: a PTO of 100 ms keeps the connection for 300 ms more.
  close_deadline_ = now + 3 * ngtcp2_conn_get_pto(conn_);
  update_timer();
}

void ConnectionCore::enter_draining(CloseReason reason) {
  if (!usable()) return;
  log_->debug("draining conn={} reason={}", label_, reason.to_string());
  set_closed(std::move(reason));
  state_ = State::draining;
  // The peer has closed, so queued bursts are dropped and no close is sent back.
  tx_pending_.clear();
  close_deadline_ = clock_.now_ns() + 3 * ngtcp2_conn_get_pto(conn_);
  update_timer();
}

void ConnectionCore::finish_now(CloseReason reason) {
  if (state_ == State::finished) return;
  if (state_ == State::handshaking || state_ == State::established) {
    log_->debug("closed conn={} reason={}", label_, reason.to_string());
  }
  // Needs streams_ still filled, to fail their parked reads and writes; it is cleared below.
  set_closed(std::move(reason));
  state_ = State::finished;
  timer_.cancel();
  // paths() goes through owner_, so routes and tokens must go before owner_ is cleared at the end.
  for (const auto& cid : routes_) paths().remove_route(cid);
  routes_.clear();
  for (const auto& t : reset_tokens_) paths().remove_reset_token(t);
  reset_tokens_.clear();
  tx_pending_.clear();
  // A public handle may keep this core for long after: keep nothing large.
  tx_buf_.reset();
  tx_buf_size_ = 0;
  last_probe_ = {};
  send_queue_.clear();
  incoming_.clear();
  // Stream buffers stay with their handles; ngtcp2 lets go of them here.
  for (auto& [id, s] : streams_) s->open_in_quic = false;
  streams_.clear();
  if (conn_) {
    // Freed before the TLS session, which ngtcp2 refers to.
    ngtcp2_conn_del(conn_);
    conn_ = nullptr;
  }
  if (session_) {
    gnutls_deinit(session_);
    session_ = nullptr;
  }
  // owner_ is null before the call, so nothing reached from it can use the owner through this
  // core. The temporary shared_ptr keeps the core alive while the owner drops its own.
  std::exchange(owner_, nullptr)->on_finished(shared_from_this());
}

void ConnectionCore::set_closed(CloseReason reason) {
  // The first reason wins, and everyone below gets that one: after a local close with code 7, a
  // later time-out still reports code 7.
  const CloseReason r = ending_->set(std::move(reason));
  Error e = r.to_error();
  if (established_waiter_.pending()) {
    // A dial that fails says why in its own words.
    established_waiter_.complete(e);
  }
  accept_waiters_.complete_all(e);
  open_waiters_.complete_all(e);
  for (auto& [id, s] : streams_) {
    // An error the stream already had is more specific and stays.
    if (!s->send_error) s->send_error = e;
    if (!s->recv_error) s->recv_error = e;
    s->write_rest = {};
    s->write_waiter.complete(e);
    // Comes after recv_error is set, so that a parked read can end with it.
    serve_read(*s);
  }
  send_queue_.clear();
  closed_waiters_.complete_all(r);
}

void ConnectionCore::wait_established(Waiter<Status> waiter) {
  if (dialled_) {
    // Possibly closed since: the caller learns that from the connection.
    waiter.complete(Status{});
    return;
  }
  // Tested before the state, since a close from a handle sets the reason while the state is still
  // usable.
  if (auto r = close_reason()) {
    waiter.complete(r->to_error());
    return;
  }
  if (state_ == State::established) {
    waiter.complete(Status{});
    return;
  }
  established_waiter_ = std::move(waiter);
  // The callback sits in a waiter this core owns, so a strong pointer would keep the core alive
  // through itself.
  established_waiter_.on_cancel([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Completed before close(), whose set_closed would otherwise answer the waiter with the close
    // reason's error.
    self->established_waiter_.complete(Error("dial cancelled"));
    self->close(0, "dial cancelled");
  });
}

void ConnectionCore::wait_closed(Waiter<CloseReason> waiter) {
  // A reason alone is not enough: after close_from_handle the wait parks until the posted close
  // has really run.
  if (auto r = close_reason(); r && !usable()) {
    waiter.complete(*r);
    return;
  }
  closed_waiters_.park(std::move(waiter), weak_from_this(),
                       CloseReason{CloseReason::Kind::closed_locally, 0, "wait cancelled"});
}

}  // namespace quorvels::overlay
