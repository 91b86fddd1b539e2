/*
 * Renders the relay's metrics as one Prometheus text page. Each metric family starts with a call
 * to family(), which writes its HELP and TYPE lines, followed directly by one sample() line per
 * series. The format wants the lines of a family in one group, so a new series belongs beside the
 * others of its name. The values are loaded one after another while other threads may still be
 * counting, so the page is no snapshot of a single moment: two related counters can be a few
 * events apart.
 */
#include "relay/metrics.hpp"

#include <fmt/format.h>

#include "relayproto/directory_record.hpp"

namespace quorvels::relay {

namespace {

// Appends the two header lines of a family; `name` goes into both. For quorvels_relay_clients the
// second is "# TYPE quorvels_relay_clients gauge". The help text is written without escaping, so
// it must hold no line break or backslash, which the format would want escaped.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Appends one value line. It is a template because the gauges are int64_t and the counters
// uint64_t. `labels` comes with its braces and is put right behind the name: the value 3 gives
// "quorvels_relay_clients 3" without labels, and with them
// "quorvels_relay_packets_dropped_total{reason="no_peer"} 3".
template <class T>
void sample(std::string& out, std::string_view name, const std::atomic<T>& value, std::string_view labels = "") {
  // Relaxed order is enough, as each number is printed by itself and no other memory is read on
  // the strength of it.
  fmt::format_to(std::back_inserter(out), "{}{} {}\n", name, labels, value.load(std::memory_order_relaxed));
}

}  // namespace

// The families come out in the order of the calls below. Metrics that have seen no event are still
// written, with the value 0, so a series exists from the first scrape on.
std::string render_metrics(const Metrics& m) {
  std::string out;
  family(out, "quorvels_relay_clients", "gauge", "Endpoints with a logged-in relay link.");
  sample(out, "quorvels_relay_clients", m.clients);
  family(out, "quorvels_relay_connections_total", "counter", "TCP connections accepted.");
  sample(out, "quorvels_relay_connections_total", m.connections);
  family(out, "quorvels_relay_packets_relayed_total", "counter", "Packets written to their destination's link.");
  sample(out, "quorvels_relay_packets_relayed_total", m.packets_relayed);
  family(out, "quorvels_relay_bytes_relayed_total", "counter",
         "Packet bytes written to their destination's link, without frame headers.");
  sample(out, "quorvels_relay_bytes_relayed_total", m.bytes_relayed);
  family(out, "quorvels_relay_packets_dropped_total", "counter", "Packets not relayed, by reason.");
  // Three counters share one metric name here. Each needs a label value of its own, since two
  // lines with the same name and labels would be the same series twice. The sum over the reasons
  // is the family's total.
  sample(out, "quorvels_relay_packets_dropped_total", m.dropped_queue_full, "{reason=\"queue_full\"}");
  sample(out, "quorvels_relay_packets_dropped_total", m.dropped_no_peer, "{reason=\"no_peer\"}");
  sample(out, "quorvels_relay_packets_dropped_total", m.dropped_rate_limited, "{reason=\"rate_limited\"}");
  family(out, "quorvels_relay_connections_refused_total", "counter", "TCP connections closed at once, by reason.");
  sample(out, "quorvels_relay_connections_refused_total", m.connections_refused_per_address,
         "{reason=\"per_address_limit\"}");
  family(out, "quorvels_relay_logins_refused_total", "counter", "Signed logins refused, by reason.");
  sample(out, "quorvels_relay_logins_refused_total", m.logins_refused_not_allowed, "{reason=\"not_allowed\"}");
  family(out, "quorvels_relay_allowed_ids", "gauge", "Endpoint ids on the allow list in force (0: no list).");
  sample(out, "quorvels_relay_allowed_ids", m.allowed_ids);
  family(out, "quorvels_relay_allowed_ids_reloads_total", "counter", "Reloads of the allow list, by result.");
  sample(out, "quorvels_relay_allowed_ids_reloads_total", m.allowed_ids_reloads_ok, "{result=\"ok\"}");
  sample(out, "quorvels_relay_allowed_ids_reloads_total", m.allowed_ids_reloads_failed, "{result=\"failed\"}");
  family(out, "quorvels_relay_protocol_errors_total", "counter", "Links closed for breaking the relay protocol.");
  sample(out, "quorvels_relay_protocol_errors_total", m.protocol_errors);
  family(out, "quorvels_relay_links_cut_total", "counter",
         "Links closed for a frame that arrived too slowly or did not fit the buffer budget, by reason.");
  sample(out, "quorvels_relay_links_cut_total", m.links_cut_slow_frame, "{reason=\"slow_frame\"}");
  sample(out, "quorvels_relay_links_cut_total", m.links_cut_buffer_budget, "{reason=\"buffer_budget\"}");
  family(out, "quorvels_relay_buffered_bytes", "gauge", "Bytes held for frames still arriving, all links together.");
  sample(out, "quorvels_relay_buffered_bytes", m.buffered_bytes);
  family(out, "quorvels_relay_buffer_budget_bytes", "gauge", "The bound on quorvels_relay_buffered_bytes.");
  sample(out, "quorvels_relay_buffer_budget_bytes", m.buffer_budget_bytes);
  family(out, "quorvels_relay_stun_requests_total", "counter", "STUN binding requests answered.");
  sample(out, "quorvels_relay_stun_requests_total", m.stun_requests);

  family(out, "quorvels_relay_directory_records", "gauge", "Address records held by the directory.");
  sample(out, "quorvels_relay_directory_records", m.directory_records);
  family(out, "quorvels_relay_directory_publishes_total", "counter", "Address records accepted, by result.");
  sample(out, "quorvels_relay_directory_publishes_total", m.directory_stored, "{result=\"stored\"}");
  sample(out, "quorvels_relay_directory_publishes_total", m.directory_unchanged, "{result=\"unchanged\"}");
  family(out, "quorvels_relay_directory_refused_total", "counter", "Address records refused, by reason.");
  // The faults are listed by hand, so a RecordFault left out of this list gets no series, even
  // when its slot is counted.
  for (auto fault : {relayproto::RecordFault::oversize, relayproto::RecordFault::malformed, relayproto::RecordFault::wrong_id, relayproto::RecordFault::bad_signature,
                     relayproto::RecordFault::stale, relayproto::RecordFault::future}) {
    // The enum value is the index into the array. It has to stay below DIRECTORY_OUTDATED (7), or
    // it would share that slot or run past the 8 elements. The doubled braces in the format string
    // print as single ones; the fixed labels elsewhere are arguments and need no doubling. The
    // formatted string lives until the call returns, so the string_view on it stays valid.
    sample(out, "quorvels_relay_directory_refused_total", m.directory_refused[static_cast<size_t>(fault)],
           fmt::format("{{reason=\"{}\"}}", relayproto::record_fault_name(fault)));
  }
  // This reason is no RecordFault, so it has no name to look up and its label is spelled out.
  sample(out, "quorvels_relay_directory_refused_total", m.directory_refused[Metrics::DIRECTORY_OUTDATED],
         "{reason=\"outdated\"}");
  // Same family, but the count comes from a field of its own and not from the array. The look-ups
  // below keep their "not_allowed" count inside their array instead.
  sample(out, "quorvels_relay_directory_refused_total", m.directory_not_allowed, "{reason=\"not_allowed\"}");
  family(out, "quorvels_relay_directory_lookups_total", "counter", "Address record look-ups, by result.");
  sample(out, "quorvels_relay_directory_lookups_total", m.directory_found, "{result=\"found\"}");
  sample(out, "quorvels_relay_directory_lookups_total", m.directory_not_found, "{result=\"not_found\"}");
  family(out, "quorvels_relay_directory_lookups_refused_total", "counter",
         "Address record look-ups refused by a relay with an allow list, by reason.");
  for (auto fault : {relayproto::LookupFault::missing, relayproto::LookupFault::malformed,
                     relayproto::LookupFault::bad_signature, relayproto::LookupFault::stale,
                     relayproto::LookupFault::future}) {
    // Indexed like the refused records above, but this array is sized from LOOKUP_FAULT_COUNT, so
    // it grows with that constant. The list of faults in the loop does not.
    sample(out, "quorvels_relay_directory_lookups_refused_total",
           m.directory_lookups_refused[static_cast<size_t>(fault)],
           fmt::format("{{reason=\"{}\"}}", relayproto::lookup_fault_name(fault)));
  }
  // The slot behind the last fault: LOOKUP_NOT_ALLOWED equals LOOKUP_FAULT_COUNT, and the array
  // has one element more than that.
  sample(out, "quorvels_relay_directory_lookups_refused_total", m.directory_lookups_refused[Metrics::LOOKUP_NOT_ALLOWED],
         "{reason=\"not_allowed\"}");
  family(out, "quorvels_relay_directory_dropped_total", "counter", "Address records dropped, by reason.");
  sample(out, "quorvels_relay_directory_dropped_total", m.directory_expired, "{reason=\"expired\"}");
  // The label says "capacity" where the field says evicted; queries and dashboards depend on the
  // label.
  sample(out, "quorvels_relay_directory_dropped_total", m.directory_evicted, "{reason=\"capacity\"}");
  family(out, "quorvels_relay_dns_updates_total", "counter",
         "Address records sent to the DNS primary, by result (a failed record is sent again later).");
  sample(out, "quorvels_relay_dns_updates_total", m.dns_updates_sent, "{result=\"sent\"}");
  sample(out, "quorvels_relay_dns_updates_total", m.dns_updates_failed, "{result=\"failed\"}");
  family(out, "quorvels_relay_dns_updates_pending", "gauge", "Address records waiting to be sent to the DNS primary.");
  sample(out, "quorvels_relay_dns_updates_pending", m.dns_updates_pending);
  return out;
}

}  // namespace quorvels::relay
