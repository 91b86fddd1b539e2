// The relay's counters and their Prometheus text form (GET /metrics).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "relayproto/directory_record.hpp"

namespace quorvels::relay {

// Updated from every thread with relaxed atomics; read by /metrics.
struct Metrics {
  // Endpoints with a logged-in link (gauge).
  std::atomic<int64_t> clients{0};
  // TCP connections accepted, HTTP and relay links alike.
  std::atomic<uint64_t> connections{0};
  // Packets written to their destination's link, and their bytes (packet
  // bytes only: frame headers and ids are not counted).
  std::atomic<uint64_t> packets_relayed{0};
  std::atomic<uint64_t> bytes_relayed{0};
  // Packets dropped because the destination's send queue was full.
  std::atomic<uint64_t> dropped_queue_full{0};
  // Packets dropped because no link had logged in with the destination id.
  std::atomic<uint64_t> dropped_no_peer{0};
  // Links closed for breaking the protocol (bad frames, bad login).
  std::atomic<uint64_t> protocol_errors{0};
  // STUN binding requests answered.
  std::atomic<uint64_t> stun_requests{0};
  // Bytes held for frames still arriving, all links together (gauge), and
  // the bound on them (see frame_assembler.hpp).
  std::atomic<int64_t> buffered_bytes{0};
  std::atomic<int64_t> buffer_budget_bytes{0};
  // Links cut for a frame that took too long to arrive, and for one that
  // the buffer budget had no room for.
  std::atomic<uint64_t> links_cut_slow_frame{0};
  std::atomic<uint64_t> links_cut_buffer_budget{0};
  // Packets dropped because their sender's link was over its rate limit.
  std::atomic<uint64_t> dropped_rate_limited{0};
  // Connections closed at once because their source address had too many.
  std::atomic<uint64_t> connections_refused_per_address{0};
  // Logins with a valid signature refused because the id is not allowed.
  std::atomic<uint64_t> logins_refused_not_allowed{0};
  // Ids on the allow list in force (gauge; 0 without --allowed-ids), and the
  // list's reloads by result.
  std::atomic<int64_t> allowed_ids{0};
  std::atomic<uint64_t> allowed_ids_reloads_ok{0};
  std::atomic<uint64_t> allowed_ids_reloads_failed{0};

  // Address directory: records held now (gauge).
  std::atomic<int64_t> directory_records{0};
  // Publish requests by result: stored (new or fresher), unchanged.
  std::atomic<uint64_t> directory_stored{0};
  std::atomic<uint64_t> directory_unchanged{0};
  // Publish requests refused, by RecordFault (index) plus "outdated" (a
  // fresher record is stored), at DIRECTORY_OUTDATED.
  static constexpr size_t DIRECTORY_OUTDATED = 7;
  std::array<std::atomic<uint64_t>, 8> directory_refused{};
  // Publish requests refused because the id is not on the allow list.
  std::atomic<uint64_t> directory_not_allowed{0};
  // Look-ups refused on a relay with an allow list, by LookupFault (index)
  // plus "not_allowed" (a valid proof of an id not on the list), at
  // LOOKUP_NOT_ALLOWED.
  static constexpr size_t LOOKUP_NOT_ALLOWED = relayproto::LOOKUP_FAULT_COUNT;
  std::array<std::atomic<uint64_t>, relayproto::LOOKUP_FAULT_COUNT + 1> directory_lookups_refused{};
  // Look-ups that found a record, and that did not.
  std::atomic<uint64_t> directory_found{0};
  std::atomic<uint64_t> directory_not_found{0};
  // Entries dropped: expired, or evicted to make room for a new id.
  std::atomic<uint64_t> directory_expired{0};
  std::atomic<uint64_t> directory_evicted{0};

  // DNS publishing (--dns-zone): records put into the zone, records whose
  // update failed (each try counts; they wait and go again), and records
  // waiting to be sent (gauge).
  std::atomic<uint64_t> dns_updates_sent{0};
  std::atomic<uint64_t> dns_updates_failed{0};
  std::atomic<int64_t> dns_updates_pending{0};
};

// The Prometheus text exposition format (version 0.0.4) of `m`.
std::string render_metrics(const Metrics& m);

}  // namespace quorvels::relay
