// Asking a relay's STUN port (RFC 8489) what address it sees this endpoint
// at: the public UDP address of the endpoint's own socket, as a NAT in front
// of it has mapped it.
//
//   endpoint socket                            relay STUN port
//      | Binding request (fresh transaction id)     |
//      |------------------------------------------->|  up to three tries,
//      |   Binding success (XOR-MAPPED-ADDRESS)     |  one second apart
//      |<-------------------------------------------|
//
// Requests leave through the path layer from the socket of the relay
// address's family, so the answer describes that socket's mapping. Answers
// come back through the path layer's STUN handler. Strand-confined.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "overlay/net/path.hpp"
#include "relayproto/stun.hpp"

namespace quorvels::overlay {

class StunClient : public std::enable_shared_from_this<StunClient> {
 public:
  // Called with each address a relay reported.
  using OnMapped = std::function<void(const SocketAddr& mapped)>;

  StunClient(Strand strand, std::shared_ptr<PathLayer> paths, OnMapped on_mapped);

  // Resolves `host` and asks `port` there, from every socket family the
  // path layer has, until each answered or three tries went unanswered.
  void probe(const std::string& host, uint16_t port);
  // A STUN message from `from` that arrived on a socket.
  void on_message(const SocketAddr& from, std::span<const uint8_t> message);
  // Forgets every question; later answers are ignored.
  void close();

 private:
  asio::awaitable<void> ask(std::string host, uint16_t port);

  Strand strand_;
  std::shared_ptr<PathLayer> paths_;
  OnMapped on_mapped_;
  // Questions in flight, by transaction id, with where they went.
  std::map<relayproto::StunTransactionId, SocketAddr> pending_;
  bool closed_ = false;
};

}  // namespace quorvels::overlay
