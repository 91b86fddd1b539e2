// Writers that tests put in front of an endpoint's sockets
// (EndpointOptions::wrap_writer): a bad network and a cut cable.
#pragma once

#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <vector>

#include "overlay/net/packet_writer.hpp"
#include "overlay/options.hpp"
#include "platform/clock.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels::overlay::testing {

using WriterStrand = overlay::Strand;

// A bad network for what the endpoint sends, for machines without tc netem:
// each datagram is lost with chance `loss`, else delivered after `delay`,
// or after half of it with chance `reorder` (overtaking earlier ones). The
// delays run on the endpoint's clock, so a test that steps a fake clock
// steps the network with it.
struct Impairment {
  double loss = 0.0;
  std::chrono::milliseconds delay{0};
  double reorder = 0.0;
};

class ImpairedWriter final : public ForwardingWriter, public std::enable_shared_from_this<ImpairedWriter> {
 public:
  ImpairedWriter(std::shared_ptr<PacketWriter> inner, WriterStrand strand, Impairment impairment, Clock clock = {})
      : ForwardingWriter(std::move(inner)), timer_(strand, std::move(clock)), impairment_(impairment) {}

  size_t write(UdpSocket*, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) override {
    if (closed_) return len;
    const uint64_t now = timer_.clock().now_ns();
    const uint64_t delay = static_cast<uint64_t>(std::chrono::nanoseconds(impairment_.delay).count());
    bool first_due = delayed_.empty();
    for (size_t off = 0; off < len; off += segment) {
      size_t n = std::min(segment, len - off);
      if (chance() < impairment_.loss) continue;
      uint64_t due = now + (chance() < impairment_.reorder ? delay / 2 : delay);
      if (!delayed_.empty() && due < delayed_.begin()->first) first_due = true;
      delayed_.emplace(due, Delayed{to, std::vector<uint8_t>(data + off, data + off + n)});
    }
    if (first_due && !delayed_.empty()) arm();
    return len;  // the bad network takes everything
  }

  // What arrives, and what a writer behind this one (a NAT) hands in,
  // passes unimpaired (ForwardingWriter): this network is the one in front
  // of the endpoint, on the way out.

  void close() override {
    closed_ = true;
    delayed_.clear();
    timer_.cancel();
    ForwardingWriter::close();
  }

 private:
  struct Delayed {
    SocketAddr to;
    std::vector<uint8_t> data;
  };

  double chance() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return static_cast<double>(rng_ >> 11) / 9007199254740992.0;
  }

  void arm() {
    timer_.expires_at(delayed_.begin()->first);
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!ec && self) self->release();
    });
  }

  void release() {
    if (closed_) return;
    const uint64_t now = timer_.clock().now_ns();
    while (!delayed_.empty() && delayed_.begin()->first <= now) {
      auto node = delayed_.extract(delayed_.begin());
      // No socket named: the sockets may have been rebound meanwhile.
      inner()->write(nullptr, node.mapped().to, node.mapped().data.data(), node.mapped().data.size(),
                     node.mapped().data.size());
    }
    if (!delayed_.empty()) arm();
  }

  ClockTimer timer_;
  Impairment impairment_;
  uint64_t rng_ = 0x5eed;
  std::multimap<uint64_t, Delayed> delayed_;
  bool closed_ = false;
};

// A cable that the test can cut and mend from any thread: while cut, every
// datagram the sockets would send or have received is dropped; cut one way,
// only what the sockets would send (a firewall that lets nothing out, or
// nothing in on the peer's side) or only what they received (one that lets
// nothing in). Relay links go on.
class CableWriter final : public ForwardingWriter {
 public:
  explicit CableWriter(std::shared_ptr<PacketWriter> inner) : ForwardingWriter(std::move(inner)) {}

  void cut(bool cut) { cut_ = cut; }
  void cut_sends(bool cut) { sends_cut_ = cut; }
  void cut_receives(bool cut) { receives_cut_ = cut; }

  size_t write(UdpSocket* via, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) override {
    return cut_ || sends_cut_ ? len : ForwardingWriter::write(via, to, data, len, segment);
  }
  bool admit(const SocketAddr& from) override { return !cut_ && !receives_cut_ && ForwardingWriter::admit(from); }
  // What a writer behind this one (a NAT) hands in crosses the cable too.
  void attach(Deliver deliver) override {
    ForwardingWriter::attach([this, deliver = std::move(deliver)](const SocketAddr& from, std::span<uint8_t> data,
                                                                   size_t segment) {
      if (!cut_ && !receives_cut_) deliver(from, data, segment);
    });
  }

 private:
  std::atomic<bool> cut_{false};
  std::atomic<bool> sends_cut_{false};
  std::atomic<bool> receives_cut_{false};
};

// Options that put an impaired network in front of the endpoint, on the
// clock `opts` holds when this is called.
inline void impair(EndpointOptions& opts, Impairment impairment) {
  opts.wrap_writer = [impairment, clock = opts.clock](std::shared_ptr<PacketWriter> sockets, WriterStrand strand) {
    return std::make_shared<ImpairedWriter>(std::move(sockets), std::move(strand), impairment, clock);
  };
}

// Options that put a cable in front of the endpoint, cut when `cut_at_start`;
// the returned handle cuts and mends it once the endpoint has started.
inline std::shared_ptr<std::shared_ptr<CableWriter>> cable(EndpointOptions& opts, bool cut_at_start = false) {
  auto handle = std::make_shared<std::shared_ptr<CableWriter>>();
  opts.wrap_writer = [handle, cut_at_start](std::shared_ptr<PacketWriter> sockets, WriterStrand) {
    auto w = std::make_shared<CableWriter>(std::move(sockets));
    w->cut(cut_at_start);
    *handle = w;
    return w;
  };
  return handle;
}

}  // namespace quorvels::overlay::testing
