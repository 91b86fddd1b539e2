// One bound, non-blocking UDP socket with the kernel's batching: GSO
// (UDP_SEGMENT) to send many equal-sized packets in one call and GRO (UDP_GRO)
// to receive many in one call. Either falls back to one packet per call when
// the kernel refuses it. No QUIC here.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/error.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

namespace asio = boost::asio;

// A SocketAddr as the kernel's sockaddr, and back.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out);
SocketAddr from_sockaddr(const sockaddr* sa);

class UdpSocket {
 public:
  // Binds `addr` (port 0: any free port); IPv6 sockets carry IPv6 only.
  static Result<std::unique_ptr<UdpSocket>> bind(const asio::any_io_executor& ex, const SocketAddr& addr);

  // Sends `len` bytes as consecutive packets of `segment` bytes each (the
  // last may be shorter) to `to`. Returns how many bytes left, always whole
  // packets; fewer than `len` means the socket buffer is full. Packets the
  // network refuses (no route, too big for the path MTU) count as sent: QUIC
  // treats them as lost.
  size_t send(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment);

  struct Received {
    size_t len = 0;
    // Size of each coalesced packet; equals `len` for a single packet.
    size_t segment = 0;
    SocketAddr from;
  };
  // Takes the next datagram (or GRO batch) into `buf`; nothing when none is waiting.
  std::optional<Received> receive(uint8_t* buf, size_t cap);
  // Takes up to out.size() (at most MAX_BATCH) datagrams or GRO batches in
  // one call, the i-th into the `cap` bytes at buf + i * cap; returns how
  // many. Fewer than asked for means the socket was empty after them, so no
  // further call is needed to learn that.
  static constexpr size_t MAX_BATCH = 16;
  size_t receive_many(uint8_t* buf, size_t cap, std::span<Received> out);

  SocketAddr local_addr() const { return local_; }
  bool v6() const { return local_.v6; }
  bool gso() const { return gso_; }
  // Test hook: send one packet per call from now on.
  void disable_gso() { gso_ = false; }
  asio::ip::udp::socket& socket() { return sock_; }

 private:
  explicit UdpSocket(asio::ip::udp::socket sock) : sock_(std::move(sock)) {}
  // One sendmsg call; `segment` < `len` asks the kernel to segment.
  size_t send_one(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data, size_t len, size_t segment);
  // One sendmsg call per packet.
  size_t send_each(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data, size_t len, size_t segment);

  asio::ip::udp::socket sock_;
  SocketAddr local_;
  bool gso_ = false;
  bool gro_ = false;
};

}  // namespace quorvels::overlay
