/*
 * Sends and receives UDP datagrams in batches on a non-blocking socket. bind() sets the socket
 * options and finds out whether the kernel offers segmentation on send (GSO) and coalescing on
 * receive (GRO). send() passes a run of equal-sized datagrams down as one message, or one by one
 * through send_each() when gso_ is off; send_one() turns gso_ off when segmentation is refused.
 * receive_many() reports a segment size with each message, by which the caller splits it into
 * datagrams again.
 */
#include "overlay/net/udp_socket.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace quorvels::overlay {

// Returns the length of the family's own structure, which sendmsg needs as the name length. The
// zeroing leaves the IPv6 flow label and scope id at 0.
socklen_t to_sockaddr(const SocketAddr& addr, sockaddr_storage& out) {
  std::memset(&out, 0, sizeof(out));
  if (addr.v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&out);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(addr.port);
    std::memcpy(&sa->sin6_addr, addr.ip.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&out);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(addr.port);
  std::memcpy(&sa->sin_addr, addr.ip.data(), 4);
  return sizeof(sockaddr_in);
}

// The caller must pass an IPv4 or IPv6 address: whatever is not AF_INET6 is read as IPv4.
SocketAddr from_sockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> ip{};
    std::memcpy(ip.data(), &s6->sin6_addr, 16);
    // An IPv4-mapped source seen on a dual-stack socket is the IPv4 address.
    static constexpr uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(ip.data(), MAPPED, 12) == 0) {
      return SocketAddr::v4_addr({ip[12], ip[13], ip[14], ip[15]}, ntohs(s6->sin6_port));
    }
    return SocketAddr::v6_addr(ip, ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<const sockaddr_in*>(sa);
  std::array<uint8_t, 4> ip{};
  std::memcpy(ip.data(), &s4->sin_addr, 4);
  return SocketAddr::v4_addr(ip, ntohs(s4->sin_port));
}

Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const asio::any_io_executor& ex, const SocketAddr& addr) {
  boost::system::error_code ec;
  asio::ip::udp::socket sock(ex);
  auto ep = addr.udp();
  sock.open(ep.protocol(), ec);
  if (ec) return Error::from_error_code(ec).context("failed to open a UDP socket for " + addr.to_string());
  if (addr.v6) sock.set_option(asio::ip::v6_only(true), ec);
  sock.bind(ep, ec);
  if (ec) return Error::from_error_code(ec).context("failed to bind UDP " + addr.to_string());
  sock.non_blocking(true, ec);
  if (ec) return Error::from_error_code(ec).context("failed to make the UDP socket non-blocking");

  std::unique_ptr<UdpSocket> self(new UdpSocket(std::move(sock)));
  int fd = self->sock_.native_handle();
  self->local_ = SocketAddr::from(self->sock_.local_endpoint(ec));

  // Large buffers absorb bursts at high rates; the kernel caps them quietly.
  int size = 8 << 20;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  // Don't fragment, and ignore the kernel's cached path MTU: QUIC probes the
  // path MTU itself and needs over-sized probes to be dropped, not split.
  if (addr.v6) {
    int v = IPV6_PMTUDISC_PROBE;
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, sizeof(v));
  } else {
    int v = IP_PMTUDISC_PROBE;
    (void)setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof(v));
  }
  int one = 1;
  // Where the kernel refuses this option, each message holds one datagram, and gro_segment() falls
  // back to its length.
  self->gro_ = setsockopt(fd, IPPROTO_UDP, UDP_GRO, &one, sizeof(one)) == 0;
  int seg = 0;
  socklen_t seg_len = sizeof(seg);
  // Reading the option leaves the socket as it is and shows whether the kernel knows it. The size
  // itself goes with each message in send_one().
  self->gso_ = getsockopt(fd, IPPROTO_UDP, UDP_SEGMENT, &seg, &seg_len) == 0;
  logger(LOG_NET)->debug("udp socket bound addr={} gso={} gro={}", self->local_.to_string(), self->gso_, self->gro_);
  return self;
}

// Returns how many bytes were dealt with, so the caller can resume there. With 3000 bytes and a
// segment of 1200 it sends 1200, 1200 and 600; if the last would block, it returns 2400.
size_t UdpSocket::send_each(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data, size_t len,
                           size_t segment) {
  size_t off = 0;
  while (off < len) {
    size_t n = std::min(segment, len - off);
    // Length and segment are equal here, so send_one() takes neither of its fallbacks and cannot
    // call back into this method.
    if (send_one(to, to_len, data + off, n, n) == 0) break;
    off += n;
  }
  return off;
}

// Returns 0 when the socket would block, otherwise the bytes dealt with, which includes datagrams
// dropped on an error. A `len` above `segment` asks the kernel to split the data.
size_t UdpSocket::send_one(const sockaddr_storage& to, socklen_t to_len, const uint8_t* data, size_t len,
                           size_t segment) {
  iovec iov{const_cast<uint8_t*>(data), len};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to);
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (len > segment) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = IPPROTO_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The kernel takes the segment size as a 16-bit value, so `segment` must fit in one.
    uint16_t s = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &s, sizeof(s));
  }
  for (;;) {
    ssize_t n = ::sendmsg(sock_.native_handle(), &msg, 0);
    if (n >= 0) return len;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    if (len > segment && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
      // The device or kernel cannot segment: fall back for good.
      logger(LOG_NET)->info("udp gso disabled addr={} error={}", local_.to_string(), std::strerror(errno));
      gso_ = false;
      // The refused call sent nothing, so the whole batch goes out again from its start.
      return send_each(to, to_len, data, len, segment);
    }
    if (len > segment && errno == EMSGSIZE) {
      // One over-sized probe spoils the whole batch: send them one by one.
      return send_each(to, to_len, data, len, segment);
    }
    logger(LOG_NET)->trace("udp send failed to={} error={}",
                             from_sockaddr(reinterpret_cast<const sockaddr*>(&to)).to_string(), std::strerror(errno));
    // Counted as sent: UDP may lose datagrams anyway, and a 0 would make the caller wait for a
    // socket that is not full.
    return len;
  }
}

size_t UdpSocket::send(const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) {
  sockaddr_storage ss;
  socklen_t sl = to_sockaddr(to, ss);
  // A segment of 0, or one that covers all the data, means a single datagram, which needs no
  // segmentation.
  if (segment == 0 || segment >= len) return send_one(ss, sl, data, len, len);
  if (gso_) return send_one(ss, sl, data, len, segment);
  return send_each(ss, sl, data, len, segment);
}

namespace {

// The segment size of a GRO batch, from the control data of its message.
size_t gro_segment(msghdr& msg, size_t len) {
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == IPPROTO_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof(seg));
      if (seg > 0) return static_cast<size_t>(seg);
    }
  }
  // No segment size came with the message, so it is one datagram and the caller's split yields one
  // piece.
  return len;
}

}  // namespace

// Message i lands at buf + i * cap, so `buf` needs `cap` bytes for each entry of `out`, up to
// MAX_BATCH. With a cap of 2048, the third message starts at byte 4096.
size_t UdpSocket::receive_many(uint8_t* buf, size_t cap, std::span<Received> out) {
  const size_t n = std::min(out.size(), MAX_BATCH);
  // The union gives the byte buffer the alignment that cmsghdr needs.
  union Control {
    cmsghdr align;
    uint8_t bytes[CMSG_SPACE(sizeof(int))];
  };
  std::array<mmsghdr, MAX_BATCH> msgs{};
  std::array<iovec, MAX_BATCH> iov;
  std::array<sockaddr_storage, MAX_BATCH> from;
  std::array<Control, MAX_BATCH> control;
  for (size_t i = 0; i < n; ++i) {
    iov[i] = iovec{buf + i * cap, cap};
    msghdr& m = msgs[i].msg_hdr;
    m.msg_name = &from[i];
    m.msg_namelen = sizeof(from[i]);
    m.msg_iov = &iov[i];
    m.msg_iovlen = 1;
    m.msg_control = control[i].bytes;
    m.msg_controllen = sizeof(control[i].bytes);
  }
  int got;
  do {
    got = ::recvmmsg(sock_.native_handle(), msgs.data(), static_cast<unsigned>(n), 0, nullptr);
  } while (got < 0 && errno == EINTR);
  // An empty socket and a failed read both come back as 0.
  if (got <= 0) return 0;
  for (size_t i = 0; i < static_cast<size_t>(got); ++i) {
    Received& r = out[i];
    r.len = msgs[i].msg_len;
    r.segment = gro_segment(msgs[i].msg_hdr, r.len);
    r.from = from_sockaddr(reinterpret_cast<const sockaddr*>(&from[i]));
  }
  return static_cast<size_t>(got);
}

// With GRO on, the one message may still hold several datagrams, so `segment` matters here too.
std::optional<UdpSocket::Received> UdpSocket::receive(uint8_t* buf, size_t cap) {
  std::array<Received, 1> r;
  if (receive_many(buf, cap, r) == 0) return std::nullopt;
  return r[0];
}

}  // namespace quorvels::overlay
