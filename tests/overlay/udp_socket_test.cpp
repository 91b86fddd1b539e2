// One UDP socket's batched receive on loopback: datagrams come out in order,
// each whole in its own slot with its source, and a call that returns fewer
// than it asked for means the socket is empty.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <thread>
#include <vector>

#include "overlay/net/udp_socket.hpp"

namespace quorvels::overlay {
namespace {

TEST(UdpSocket, ReceiveManyTakesWhatWaitsInOrderAndSaysWhenTheSocketIsEmpty) {
  asio::io_context io;
  auto bound = UdpSocket::bind(io.get_executor(), SocketAddr::v4_addr({127, 0, 0, 1}, 0));
  ASSERT_TRUE(bound) << bound.error().message();
  UdpSocket& sock = **bound;
  asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const SocketAddr sender_addr = SocketAddr::v4_addr({127, 0, 0, 1}, sender.local_endpoint().port());

  constexpr size_t CAP = 65536;
  std::vector<uint8_t> buf(4 * CAP);
  std::array<UdpSocket::Received, 4> out;
  EXPECT_EQ(sock.receive_many(buf.data(), CAP, out), 0u) << "nothing was sent yet";

  // Sizes from one byte to a datagram that fills most of a slot; the
  // contents tell the datagrams apart.
  const std::vector<size_t> sizes = {1, 1200, 40000, 7, 65000};
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::vector<uint8_t> d(sizes[i], static_cast<uint8_t>(0x40 + i));
    sender.send_to(asio::buffer(d), sock.local_addr().udp());
  }
  // Loopback delivers at once; allow the kernel a moment anyway.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));

  // Five wait and four fit: the first call is full, the second takes the
  // rest and returns fewer than it could.
  std::vector<size_t> got_sizes;
  for (size_t want : {size_t{4}, size_t{1}}) {
    const size_t n = sock.receive_many(buf.data(), CAP, out);
    ASSERT_EQ(n, want);
    for (size_t i = 0; i < n; ++i) {
      const size_t index = got_sizes.size();
      EXPECT_EQ(out[i].from, sender_addr);
      EXPECT_EQ(out[i].len, sizes[index]);
      EXPECT_EQ(out[i].segment, out[i].len) << "separate sends are separate datagrams";
      const uint8_t* slot = buf.data() + i * CAP;
      EXPECT_EQ(slot[0], 0x40 + index);
      EXPECT_EQ(slot[out[i].len - 1], 0x40 + index);
      got_sizes.push_back(out[i].len);
    }
  }
  EXPECT_EQ(got_sizes, sizes);
  EXPECT_EQ(sock.receive_many(buf.data(), CAP, out), 0u) << "everything was taken";
}

}  // namespace
}  // namespace quorvels::overlay
