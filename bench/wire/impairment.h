// What a bad link does to each packet, decided without I/O or clocks.
//
// A packet that enters one direction of the link meets, in this order:
//
//   loss            random (each packet with chance `loss`, each loss taking
//                   `burst` packets in a row) and Gilbert-Elliott (a good and
//                   a bad state; packets are lost with `ge_loss_bad` in the
//                   bad one)
//   bottleneck      a FIFO drained at `rate` bytes per second; a packet that
//                   would find more than `queue_bytes` ahead of it is dropped
//                   at the tail, like a router's full buffer
//   propagation     `delay` plus a uniform jitter of up to `jitter` either
//                   way, so packets sent close together can overtake
//
// and leaves at the returned due time, or is dropped with a reason.
#pragma once

#include <cstdint>
#include <random>

namespace wire {

// Link settings of one direction; zero means "not impaired" for each field.
struct LinkSettings {
    int64_t delay_ns = 0;
    int64_t jitter_ns = 0;
    double loss = 0.0;
    uint32_t burst = 1;
    double ge_p = 0.0;  // chance per packet of going from the good state to the bad one
    double ge_r = 0.0;  // chance per packet of going from the bad state back to the good one
    double ge_loss_bad = 1.0;
    double rate_bytes_per_s = 0.0;
    int64_t queue_bytes = 0;

    // Whether every packet must be judged on its own (true for loss, jitter and a bottleneck), so
    // that segmentation offload cannot turn one decision into a burst of 45 packets.
    bool per_packet() const { return loss > 0 || ge_p > 0 || rate_bytes_per_s > 0 || jitter_ns > 0; }
};

// Why a packet did not get through, or that it did.
enum class Fate { carried, lost_random, lost_burst, queue_full };

// The decision for one packet: its fate and, when carried, when it leaves the link.
struct Verdict {
    Fate fate;
    int64_t due;  // monotonic nanoseconds
};

// One direction of the link: its random state, Gilbert-Elliott state and bottleneck queue.
class Direction {
public:
    Direction(const LinkSettings& s, uint64_t seed) : s_(s), rng_(seed) {}

    // Judges a packet of `bytes` that enters at `now_ns` (monotonic nanoseconds, never decreasing).
    Verdict judge(uint32_t bytes, int64_t now_ns) {
        if (burst_left_ > 0) {
            --burst_left_;
            return {Fate::lost_burst, 0};
        }
        if (s_.ge_p > 0) {
            if (bad_ ? uniform() < s_.ge_r : uniform() < s_.ge_p) bad_ = !bad_;
            if (bad_ && uniform() < s_.ge_loss_bad) return {Fate::lost_burst, 0};
        }
        if (s_.loss > 0 && uniform() < s_.loss) {
            burst_left_ = s_.burst > 1 ? s_.burst - 1 : 0;
            return {Fate::lost_random, 0};
        }
        int64_t leave = now_ns;
        if (s_.rate_bytes_per_s > 0) {
            if (free_at_ns_ < now_ns) free_at_ns_ = now_ns;
            const double backlog = double(free_at_ns_ - now_ns) * 1e-9 * s_.rate_bytes_per_s;
            if (s_.queue_bytes > 0 && backlog + bytes > double(s_.queue_bytes)) return {Fate::queue_full, 0};
            free_at_ns_ += int64_t(double(bytes) * 1e9 / s_.rate_bytes_per_s);
            leave = free_at_ns_;
        }
        int64_t due = leave + s_.delay_ns;
        if (s_.jitter_ns > 0) due += int64_t((uniform() * 2.0 - 1.0) * double(s_.jitter_ns));
        return {Fate::carried, due < now_ns ? now_ns : due};
    }

    // Bytes waiting in the bottleneck queue at `now_ns`.
    int64_t backlog_bytes(int64_t now_ns) const {
        if (s_.rate_bytes_per_s <= 0 || free_at_ns_ <= now_ns) return 0;
        return int64_t(double(free_at_ns_ - now_ns) * 1e-9 * s_.rate_bytes_per_s);
    }

private:
    double uniform() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng_); }

    LinkSettings s_;
    std::mt19937_64 rng_;
    bool bad_ = false;        // Gilbert-Elliott state
    uint32_t burst_left_ = 0;  // packets still to lose in the current burst
    int64_t free_at_ns_ = 0;   // when the bottleneck has sent everything queued so far
};

}  // namespace wire
