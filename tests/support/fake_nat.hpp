// A NAT in front of one endpoint, in the test process itself: a writer
// (EndpointOptions::wrap_writer) that sends the endpoint's datagrams from
// UDP sockets of its own on a loopback address of its own, one socket per
// mapping, and lets in through them only what its filtering allows.
//
//   endpoint sockets --write--> FakeNat mapping socket (127.0.0.x:m) ---> peer
//   endpoint <--deliver (as if read)-- mapping socket <--filter-- peer
//   endpoint sockets <-- peer directly: dropped (admit), as behind a NAT
//
// Mapping and filtering follow RFC 4787's terms: a "cone" NAT keeps one
// public port for every destination, a "symmetric" one takes a new port per
// destination; filtering lets in anyone, only addresses the mapping has
// sent to, or only those addresses and ports. STUN goes out through it, so
// the relay reports the NAT's public mapping. Relay links (TCP) are not
// affected, as outbound TCP through a real NAT. IPv4 only: datagrams to
// IPv6 addresses are dropped. Mappings never expire.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <vector>

#include "overlay/net/packet_writer.hpp"
#include "overlay/net/udp_socket.hpp"
#include "overlay/options.hpp"
#include "platform/socket_addr.hpp"
#include "support/packet_writers.hpp"

namespace quorvels::overlay::testing {

// Which public port the NAT gives what the inside sends.
enum class NatMapping {
  // One port for every destination ("cone").
  endpoint_independent,
  // A new port for every destination ("symmetric").
  endpoint_dependent,
};

// Which outside senders may reach the inside through a mapping.
enum class NatFiltering {
  // Anyone who knows the public port.
  endpoint_independent,
  // Any port of an address the mapping has sent to.
  address_dependent,
  // Only the addresses and ports the mapping has sent to.
  address_and_port_dependent,
};

struct NatKind {
  NatMapping mapping = NatMapping::endpoint_independent;
  NatFiltering filtering = NatFiltering::address_and_port_dependent;
};

inline constexpr NatKind FULL_CONE{NatMapping::endpoint_independent, NatFiltering::endpoint_independent};
inline constexpr NatKind RESTRICTED_CONE{NatMapping::endpoint_independent, NatFiltering::address_dependent};
inline constexpr NatKind PORT_RESTRICTED_CONE{NatMapping::endpoint_independent,
                                              NatFiltering::address_and_port_dependent};
inline constexpr NatKind SYMMETRIC{NatMapping::endpoint_dependent, NatFiltering::address_and_port_dependent};

using Ipv4 = std::array<uint8_t, 4>;

class FakeNat final : public PacketWriter, public std::enable_shared_from_this<FakeNat> {
 public:
  // A NAT of `kind` whose mappings are ports of `public_ip`, a loopback
  // address no other NAT of the test uses (so that filtering by address
  // tells NATs apart). Made with behind_nat().
  FakeNat(NatKind kind, Ipv4 public_ip) : kind_(kind), public_ip_(public_ip) {}

  // The public address the NAT sends from toward `to`, once the inside has
  // sent there (with endpoint-independent mapping: toward anyone). Any
  // thread.
  std::optional<SocketAddr> public_addr_toward(const SocketAddr& to) const {
    std::lock_guard lock(mu_);
    auto it = published_.find(key_of(to));
    if (it == published_.end()) return std::nullopt;
    return it->second;
  }

  // Datagrams from `ip` that reached a mapping and were refused by the
  // filtering. Any thread.
  uint64_t refused_from(Ipv4 ip) const {
    std::lock_guard lock(mu_);
    auto it = refused_.find(ip);
    return it == refused_.end() ? 0 : it->second;
  }

  // Datagrams that reached the endpoint's own sockets, not through the NAT,
  // and were dropped. Any thread.
  uint64_t bypassed() const { return bypassed_; }

  // Called once by the endpoint (see behind_nat): the sockets the endpoint
  // would send from, and the strand it runs on.
  void start(std::shared_ptr<PacketWriter> inner, WriterStrand strand) {
    if (strand_) throw std::logic_error("a FakeNat stands in front of one endpoint only");
    inner_ = std::move(inner);
    strand_.emplace(std::move(strand));
  }

  void attach(Deliver deliver) override { deliver_ = std::move(deliver); }

  // Sends from the mapping toward `to` (made on first use); the inner
  // writer is never used for sending, since the NAT owns the public side.
  size_t write(UdpSocket*, const SocketAddr& to, const uint8_t* data, size_t len, size_t segment) override {
    if (closed_ || to.v6) return len;
    Mapping* m = mapping_toward(to);
    if (m == nullptr) return len;
    m->sent_to.insert(to);
    // A full socket loses the rest, as a router's full queue would.
    m->socket->send(to, data, len, segment);
    return len;
  }

  // Nobody outside reaches an address behind the NAT.
  bool admit(const SocketAddr&) override {
    ++bypassed_;
    return false;
  }

  void close() override {
    closed_ = true;
    deliver_ = nullptr;
    for (auto& m : mappings_) {
      boost::system::error_code ec;
      m->socket->socket().close(ec);
    }
    if (inner_) inner_->close();
  }

 private:
  struct Mapping {
    std::unique_ptr<UdpSocket> socket;
    // Every destination the inside sent to through this mapping.
    std::set<SocketAddr> sent_to;
  };

  // The mapping table's key for destination `to`: one for all with
  // endpoint-independent mapping.
  SocketAddr key_of(const SocketAddr& to) const {
    return kind_.mapping == NatMapping::endpoint_independent ? SocketAddr{} : to;
  }

  Mapping* mapping_toward(const SocketAddr& to) {
    const SocketAddr key = key_of(to);
    if (auto it = index_.find(key); it != index_.end()) return mappings_[it->second].get();
    auto socket = UdpSocket::bind(*strand_, SocketAddr::v4_addr(public_ip_, 0));
    if (!socket) return nullptr;
    auto m = std::make_unique<Mapping>();
    m->socket = std::move(*socket);
    {
      std::lock_guard lock(mu_);
      published_[key] = m->socket->local_addr();
    }
    index_[key] = mappings_.size();
    mappings_.push_back(std::move(m));
    arm(mappings_.size() - 1);
    return mappings_.back().get();
  }

  bool lets_in(const Mapping& m, const SocketAddr& from) const {
    switch (kind_.filtering) {
      case NatFiltering::endpoint_independent:
        return true;
      case NatFiltering::address_dependent:
        for (const auto& to : m.sent_to) {
          if (to.ip == from.ip) return true;
        }
        return false;
      case NatFiltering::address_and_port_dependent:
        return m.sent_to.contains(from);
    }
    return false;
  }

  void arm(size_t index) {
    mappings_[index]->socket->socket().async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(*strand_, [weak = weak_from_this(), index](boost::system::error_code ec) {
          auto self = weak.lock();
          if (!self || ec || self->closed_) return;
          self->on_readable(index);
        }));
  }

  void on_readable(size_t index) {
    Mapping& m = *mappings_[index];
    for (int i = 0; i < 64 && !closed_; ++i) {
      auto r = m.socket->receive(buf_.data(), buf_.size());
      if (!r) break;
      if (!lets_in(m, r->from)) {
        Ipv4 ip;
        std::copy_n(r->from.ip.begin(), ip.size(), ip.begin());
        std::lock_guard lock(mu_);
        ++refused_[ip];
        continue;
      }
      if (deliver_) deliver_(r->from, std::span<uint8_t>(buf_.data(), r->len), r->segment);
    }
    if (!closed_) arm(index);
  }

  const NatKind kind_;
  const Ipv4 public_ip_;
  // The endpoint's own sockets: closed with the NAT, never written to.
  std::shared_ptr<PacketWriter> inner_;
  std::optional<WriterStrand> strand_;
  Deliver deliver_;
  // Strand only: the mappings (never removed until the NAT closes) and
  // their index by key_of(destination).
  std::vector<std::unique_ptr<Mapping>> mappings_;
  std::map<SocketAddr, size_t> index_;
  std::array<uint8_t, 65536> buf_{};
  bool closed_ = false;
  // What tests read from other threads.
  mutable std::mutex mu_;
  std::map<SocketAddr, SocketAddr> published_;  // guarded by mu_
  std::map<Ipv4, uint64_t> refused_;            // guarded by mu_
  std::atomic<uint64_t> bypassed_{0};
};

// Options that put a NAT of `kind` with public address `public_ip` in front
// of the endpoint; the NAT, for the test to look at.
inline std::shared_ptr<FakeNat> behind_nat(EndpointOptions& opts, NatKind kind, Ipv4 public_ip) {
  auto nat = std::make_shared<FakeNat>(kind, public_ip);
  opts.wrap_writer = [nat](std::shared_ptr<PacketWriter> sockets, WriterStrand strand) {
    nat->start(std::move(sockets), std::move(strand));
    return nat;
  };
  return nat;
}

}  // namespace quorvels::overlay::testing
