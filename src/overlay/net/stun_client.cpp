/*
 * Learns the endpoint's mapped UDP address by sending STUN binding requests and matching the
 * answers. probe() spawns ask(), which resolves the host, keeps one server per address family and
 * sends rounds of requests through the path layer. Each request is entered in pending_ under its
 * transaction id; on_message() looks answers up there, removes the server's entries and reports
 * the address. ask() reads the same map after each wait to see who still owes an answer.
 */
#include "overlay/net/stun_client.hpp"

#include <sodium.h>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/spawn.hpp"

namespace quorvels::overlay {

namespace {

constexpr int TRIES = 3;
constexpr auto TRY_INTERVAL = std::chrono::seconds(1);
// Questions in flight, at most: answers to older ones are not waited for.
constexpr size_t MAX_PENDING_REQUESTS = 16;

}  // namespace

StunClient::StunClient(Strand strand, std::shared_ptr<PathLayer> paths, OnMapped on_mapped)
    : strand_(std::move(strand)), paths_(std::move(paths)), on_mapped_(std::move(on_mapped)) {}

void StunClient::probe(const std::string& host, uint16_t port) {
  if (closed_ || port == 0) return;
  spawn_logged(strand_, ask(host, port), "stun probe");
}

void StunClient::close() {
  closed_ = true;
  pending_.clear();
}

asio::awaitable<void> StunClient::ask(std::string host, uint16_t port) {
  // Keeps the client alive across the co_awaits, even if its owner lets go of it meanwhile.
  auto self = shared_from_this();
  auto log = logger(LOG_NET);
  asio::ip::udp::resolver resolver(strand_);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), as_value);
  // close() may have run during the lookup, so closed_ is checked again.
  if (ec || closed_) {
    if (ec) log->debug("stun host not resolved host={} error={}", host, ec.message());
    co_return;
  }
  // One server address per family that we have a socket for.
  std::vector<SocketAddr> servers;
  for (const auto& r : results) {
    SocketAddr a = SocketAddr::from(r.endpoint());
    if (!paths_->has_family(a.v6)) continue;
    bool have = false;
    // The first result of a family wins: two IPv6 results and one IPv4 result give two servers.
    for (const auto& s : servers) have = have || s.v6 == a.v6;
    if (!have) servers.push_back(a);
  }
  asio::steady_timer timer(strand_);
  std::vector<relayproto::StunTransactionId> asked;
  for (int attempt = 0; attempt < TRIES && !closed_ && !servers.empty(); ++attempt) {
    for (const auto& server : servers) {
      relayproto::StunTransactionId txid;
      randombytes_buf(txid.data(), txid.size());
      if (pending_.size() >= MAX_PENDING_REQUESTS) pending_.erase(pending_.begin());
      pending_[txid] = server;
      asked.push_back(txid);
      auto request = relayproto::encode_stun_binding_request(txid);
      paths_->send_datagram(server, request);
      log->debug("stun request to={}", server.to_string());
    }
    timer.expires_after(TRY_INTERVAL);
    // An answer does not cut the wait short: one that comes after 50 ms is noticed when the second
    // is up.
    co_await timer.async_wait(as_value);
    // A family whose question was answered is done.
    std::erase_if(servers, [&](const SocketAddr& s) {
      // Ids of earlier tries are checked too, and close() empties the map, which ends the loop as
      // well.
      for (const auto& t : asked) {
        auto it = pending_.find(t);
        if (it != pending_.end() && it->second == s) return false;
      }
      return true;
    });
  }
  for (const auto& t : asked) pending_.erase(t);
}

void StunClient::on_message(const SocketAddr& from, std::span<const uint8_t> message) {
  if (closed_ || message.size() < relayproto::STUN_HEADER_SIZE) return;
  relayproto::StunTransactionId txid;
  // The transaction id fills the 20-byte STUN header from byte 8 on; the size check above keeps
  // the copy inside the message.
  std::copy_n(message.begin() + 8, txid.size(), txid.begin());
  auto it = pending_.find(txid);
  if (it == pending_.end() || it->second != from) return;
  auto mapped = relayproto::parse_stun_binding_response(message, txid);
  // The question stays pending after an unreadable answer, so a good one can still follow.
  if (!mapped) return;
  // Every question to that server is answered now.
  std::erase_if(pending_, [&](const auto& entry) { return entry.second == from; });
  logger(LOG_NET)->debug("stun answer from={} mapped={}", from.to_string(), mapped->to_string());
  if (on_mapped_) on_mapped_(*mapped);
}

}  // namespace quorvels::overlay
