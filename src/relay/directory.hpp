// The relay's address directory: the freshest signed address record of each
// endpoint that published one here, for peers that look it up.
//
// Records are checked before they are stored (form, signature by the id
// they are published under, time stamp within the allowed age and skew), so
// the directory never hands out what the owner of the id did not sign. Per
// id only the record with the largest time stamp is kept: an older record,
// even a genuine one replayed, cannot push a newer one out.
//
// Memory is bounded: at most `max_records` entries, each at most
// MAX_RECORD_SIZE bytes; a record expires `ttl` after it was stored; when
// the directory is full, a new id evicts the entry stored longest ago.
// Thread-safe: every member may be called from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "relay/metrics.hpp"
#include "relayproto/directory_record.hpp"

namespace quorvels::relay {

struct DirectoryLimits {
  // Entries kept at most (at least 1); a new id beyond this evicts the
  // oldest entry.
  size_t max_records = 50000;
  // How long a stored record is served (endpoints republish well within it).
  std::chrono::milliseconds ttl{std::chrono::minutes(20)};
  // Accepted age and clock skew of record time stamps.
  relayproto::RecordTimeLimits time;
};

// What became of one publish request.
enum class PublishOutcome {
  stored,     // new, or fresher than the stored record
  unchanged,  // the very record already stored (its expiry is renewed)
  outdated,   // a record with a later time stamp is stored
  refused,    // failed a check: see the fault
};

struct PublishResult {
  PublishOutcome outcome = PublishOutcome::refused;
  relayproto::RecordFault fault = relayproto::RecordFault::none;
  // Lower-case words for the HTTP answer.
  std::string reason;
};

class Directory {
 public:
  // Counts into `metrics` (which must outlive the directory).
  explicit Directory(Metrics& metrics, DirectoryLimits limits = {});

  // Takes new limits; call before serving (publish reads them unlocked).
  void set_limits(const DirectoryLimits& limits);
  const DirectoryLimits& limits() const { return limits_; }

  // Checks `bytes` as a record of `id` against the wall clock `wall_ms`
  // (Unix milliseconds) and stores it when it is the freshest of that id.
  // `steady_ms` dates the entry for expiry and eviction.
  PublishResult publish(const EndpointId& id, std::span<const uint8_t> bytes, uint64_t wall_ms, int64_t steady_ms);

  // The stored record of `id`, unless it expired by `steady_ms`.
  std::optional<std::vector<uint8_t>> lookup(const EndpointId& id, int64_t steady_ms);

  // Drops expired entries now (the gauge in /metrics follows).
  void sweep(int64_t steady_ms);

  size_t size() const;

 private:
  struct Entry {
    std::vector<uint8_t> bytes;
    uint64_t timestamp_ms = 0;
    int64_t stored_ms = 0;
    // Order of storing: tells apart records stored in the same millisecond.
    uint64_t order = 0;
  };
  // Keyed with a random secret, so that ids chosen by clients cannot pile up
  // in one bucket.
  struct IdHash {
    std::array<uint8_t, 16> key;
    size_t operator()(const EndpointId& id) const;
  };
  static IdHash random_hash();

  // Drops entries stored more than the ttl before `steady_ms`. Holds mu_.
  void expire_locked(int64_t steady_ms);
  void erase_locked(std::unordered_map<EndpointId, Entry, IdHash>::iterator it);
  void publish_gauge_locked();

  Metrics& metrics_;
  DirectoryLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<EndpointId, Entry, IdHash> entries_;  // guarded by mu_
  // (stored_ms, order) -> id of every entry, oldest first.       guarded by mu_
  std::map<std::pair<int64_t, uint64_t>, EndpointId> by_age_;
  uint64_t next_order_ = 0;  // guarded by mu_
};

}  // namespace quorvels::relay
