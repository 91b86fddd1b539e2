/*
 * Keeps signed address records in a hash map by endpoint id, beside an index ordered by storing
 * time, and changes both under one mutex so that they name the same entries. A publish is checked
 * first without the lock, then expires old entries, compares time stamps and replaces, inserts or
 * turns away the record. Lookups and sweeps run the same expiry before they answer or update the
 * gauge. Callers pass the time in, and the _locked methods expect mu_ to be held.
 */
#include "relay/directory.hpp"

#include <sodium.h>

#include <cstring>

namespace quorvels::relay {

size_t Directory::IdHash::operator()(const EndpointId& id) const {
  uint64_t h = 0;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&h), id.bytes.data(), id.bytes.size(), key.data());
  return static_cast<size_t>(h);
}

Directory::IdHash Directory::random_hash() {
  IdHash hash;
  randombytes_buf(hash.key.data(), hash.key.size());
  return hash;
}

Directory::Directory(Metrics& metrics, DirectoryLimits limits)
    : metrics_(metrics), limits_(limits), entries_(16, random_hash()) {}

void Directory::set_limits(const DirectoryLimits& limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

size_t Directory::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void Directory::publish_gauge_locked() {
  metrics_.directory_records.store(static_cast<int64_t>(entries_.size()), std::memory_order_relaxed);
}

void Directory::erase_locked(std::unordered_map<EndpointId, Entry, IdHash>::iterator it) {
  // The age index goes first: its key is read from the entry, which the second erase destroys.
  by_age_.erase({it->second.stored_ms, it->second.order});
  entries_.erase(it);
}

void Directory::expire_locked(int64_t steady_ms) {
  const int64_t ttl = limits_.ttl.count();
  // An entry exactly ttl old has already expired: stored at 1,000 with the default ttl of
  // 1,200,000 ms, it goes at 1,201,000. The index is oldest first, so the loop stops at the first
  // entry still in time.
  while (!by_age_.empty() && steady_ms - by_age_.begin()->first.first >= ttl) {
    auto it = entries_.find(by_age_.begin()->second);
    if (it == entries_.end()) {  // cannot happen: both change together
      by_age_.erase(by_age_.begin());
      continue;
    }
    erase_locked(it);
    metrics_.directory_expired.fetch_add(1, std::memory_order_relaxed);
  }
}

PublishResult Directory::publish(const EndpointId& id, std::span<const uint8_t> bytes, uint64_t wall_ms,
                                 int64_t steady_ms) {
  PublishResult result;
  // Checked outside the lock: the signature check is the expensive part.
  relayproto::CheckedRecord checked = relayproto::check_address_record(bytes, id, wall_ms, limits_.time);
  if (!checked.ok()) {
    result.fault = checked.fault;
    result.reason = std::move(checked.reason);
    metrics_.directory_refused[static_cast<size_t>(checked.fault)].fetch_add(1, std::memory_order_relaxed);
    return result;
  }
  const uint64_t ts = checked.record.timestamp_ms;

  std::lock_guard lock(mu_);
  expire_locked(steady_ms);
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    Entry& e = it->second;
    // At an equal time stamp only identical bytes pass. A different record with the same stamp is
    // turned away, so the first one stored wins the tie.
    if (ts < e.timestamp_ms || (ts == e.timestamp_ms && !std::equal(bytes.begin(), bytes.end(), e.bytes.begin(),
                                                                     e.bytes.end()))) {
      result.outcome = PublishOutcome::outdated;
      result.reason = "a record with a later time stamp is stored";
      metrics_.directory_refused[Metrics::DIRECTORY_OUTDATED].fetch_add(1, std::memory_order_relaxed);
      return result;
    }
    result.outcome = ts == e.timestamp_ms ? PublishOutcome::unchanged : PublishOutcome::stored;
    // The old index key must go before stored_ms and order are overwritten, or it could no longer
    // be found.
    by_age_.erase({e.stored_ms, e.order});
    e.bytes.assign(bytes.begin(), bytes.end());
    e.timestamp_ms = ts;
    e.stored_ms = steady_ms;
    e.order = next_order_++;
    by_age_.emplace(std::pair{steady_ms, e.order}, id);
  } else {
    // Expiry has already run, so this evicts live entries, oldest first, and only for an id that
    // is new. The empty check ends the loop even when max_records is 0.
    while (entries_.size() >= limits_.max_records && !by_age_.empty()) {
      erase_locked(entries_.find(by_age_.begin()->second));
      metrics_.directory_evicted.fetch_add(1, std::memory_order_relaxed);
    }
    const uint64_t order = next_order_++;
    entries_.emplace(id, Entry{std::vector<uint8_t>(bytes.begin(), bytes.end()), ts, steady_ms, order});
    by_age_.emplace(std::pair{steady_ms, order}, id);
    result.outcome = PublishOutcome::stored;
  }
  (result.outcome == PublishOutcome::stored ? metrics_.directory_stored : metrics_.directory_unchanged)
      .fetch_add(1, std::memory_order_relaxed);
  publish_gauge_locked();
  return result;
}

void Directory::sweep(int64_t steady_ms) {
  std::lock_guard lock(mu_);
  expire_locked(steady_ms);
  publish_gauge_locked();
}

std::optional<std::vector<uint8_t>> Directory::lookup(const EndpointId& id, int64_t steady_ms) {
  std::lock_guard lock(mu_);
  expire_locked(steady_ms);
  publish_gauge_locked();
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    metrics_.directory_not_found.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  metrics_.directory_found.fetch_add(1, std::memory_order_relaxed);
  return it->second.bytes;
}

}  // namespace quorvels::relay
