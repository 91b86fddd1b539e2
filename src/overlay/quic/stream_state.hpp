// The state of one bidirectional stream, shared by the connection core and
// the stream's two public halves.
//
// Send side: bytes from the last acknowledged offset to the end of what the
// application wrote stay in `send` (ngtcp2 points into them until they are
// acknowledged); `sent` is how far ngtcp2 has taken them. Receive side: bytes
// QUIC delivered in order wait in `recv` until the application reads them;
// flow-control credit goes back only as they are read or discarded.
//
// Threads: everything here belongs to the endpoint's thread, where the
// connection core and the stream's handles both run (see "Threads" in
// src/overlay/README.md). A read with data waiting or a write with room to
// spare touches the buffers straight from the handle, with no lock and no
// trip through the strand.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "overlay/base/waiter.hpp"
#include "overlay/quic/byte_queue.hpp"
#include "platform/error.hpp"

namespace quorvels::overlay {

struct StreamState {
  explicit StreamState(int64_t stream_id) : id(stream_id) {}

  const int64_t id;

  // --- What the handles read and write directly. ---
  ByteQueue send;
  bool fin_wanted = false;
  // Set when nothing more can be sent: why (reset here, stopped by the peer,
  // connection gone).
  std::optional<Error> send_error;
  ByteQueue recv;
  bool fin_received = false;
  // The receive half was released; late data is dropped.
  bool recv_stopped = false;
  // Set when reading fails from now on: reset by the peer, connection gone.
  std::optional<Error> recv_error;

  // --- The connection core's own. ---
  // ngtcp2 still knows the stream (until its stream_close callback).
  bool open_in_quic = true;
  // Absolute offset up to which ngtcp2 took the data.
  uint64_t sent = 0;
  bool fin_sent = false;
  // Waiting for the peer's MAX_STREAM_DATA.
  bool flow_blocked = false;
  bool queued = false;
  // A write that did not fit the send buffer yet.
  std::span<const uint8_t> write_rest;
  // The parked write only waits for room in the send buffer (see
  // ConnectionCore::wait_for_room).
  bool want_room = false;
  Waiter<Status> write_waiter;
  // A parked read: its buffer, how much of it is filled already (bytes that
  // arrive while a read waits go straight into its buffer), and whether the
  // stream is listed for completion at the end of the receive burst. A read
  // without a buffer only waits for bytes to arrive.
  std::span<uint8_t> read_buf;
  size_t read_filled = 0;
  bool read_listed = false;
  Waiter<Result<size_t>> read_waiter;

  // Unsent bytes in the buffer.
  uint64_t unsent() const { return send.tail() - sent; }
  // True while the stream has something for ngtcp2 to send.
  bool wants_send() const { return !send_error && (unsent() > 0 || (fin_wanted && !fin_sent)); }
};

}  // namespace quorvels::overlay
