// Where an endpoint's datagrams leave the process, and where the ones that
// arrive on its sockets are let in.
//
// The path layer hands every datagram for a real (not relayed) address to
// one PacketWriter. In the running program that is the layer's own socket
// writer, which sends with GSO where the socket has it. Tests put decorators
// in front of it through EndpointOptions::wrap_writer: a bad network (loss,
// delay, reordering), a cut cable, a NAT. Relay links never pass through it.
//
// A writer that stands for a NAT sends from sockets of its own, so answers
// reach the endpoint other than through its sockets: the path layer hands
// every writer, once, a way to take such datagrams into its receive path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

class UdpSocket;

class PacketWriter {
 public:
  virtual ~PacketWriter() = default;

  // Sends `len` bytes as datagrams of `segment` bytes (the last may be
  // shorter) to `to`, from `via` when given (the socket an answer must leave
  // from), else from the socket of `to`'s family. Returns the bytes taken,
  // whole datagrams; fewer than `len` means a socket was full. Must run on
  // the endpoint's strand, like everything here.
  virtual size_t write(UdpSocket* via, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) = 0;

  // A datagram from `from` arrived on one of the sockets: false drops it
  // before anything looks at it.
  virtual bool admit(const SocketAddr& from) {
    (void)from;
    return true;
  }

  // Takes `len` bytes received from `from`, datagrams of `segment` bytes
  // (the last may be shorter), into the endpoint as if one of its sockets
  // had read them: STUN, path discovery and QUIC see them alike. Strand only.
  using Deliver = std::function<void(const SocketAddr& from, std::span<uint8_t> data, size_t segment)>;

  // Given once, when the path layer takes this writer: how datagrams that
  // arrive elsewhere (at a NAT's own sockets) get in. Writers without such
  // sockets ignore it.
  virtual void attach(Deliver deliver) { (void)deliver; }

  // The endpoint closed: nothing is written any more; anything held back
  // is dropped.
  virtual void close() {}
};

// A writer in front of another that passes everything on; decorators
// derive from it and change only what they change, so none forgets to pass
// on admit, attach or close.
class ForwardingWriter : public PacketWriter {
 public:
  explicit ForwardingWriter(std::shared_ptr<PacketWriter> inner) : inner_(std::move(inner)) {}
  size_t write(UdpSocket* via, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) override {
    return inner_->write(via, to, data, len, segment);
  }
  bool admit(const SocketAddr& from) override { return inner_->admit(from); }
  void attach(Deliver deliver) override { inner_->attach(std::move(deliver)); }
  void close() override { inner_->close(); }

 protected:
  const std::shared_ptr<PacketWriter>& inner() const { return inner_; }

 private:
  std::shared_ptr<PacketWriter> inner_;
};

}  // namespace quorvels::overlay
