// The wire's pure parts: what a direction decides for each packet, and how
// offload batches are cut into packets a receiver accepts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "impairment.h"
#include "segment.h"

namespace {

using wire::Direction;
using wire::Fate;
using wire::LinkSettings;

// Times here are in nanoseconds, as delay_ns and jitter_ns are, so 30 * ms is 30,000,000.
constexpr int64_t ms = 1000000;

TEST(Direction, UnimpairedPacketsLeaveAtOnce) {
    Direction d(LinkSettings{}, 1);
    // The repeated 5 matters: with no rate set, two packets judged at the same instant must both
    // leave then, with no spacing between them.
    for (int64_t now : {0LL, 5LL, 5LL, 1000LL}) {
        const auto v = d.judge(1500, now);
        EXPECT_EQ(v.fate, Fate::carried);
        EXPECT_EQ(v.due, now);
    }
}

TEST(Direction, DelayAndJitterStayWithinTheirBounds) {
    LinkSettings s;
    s.delay_ns = 30 * ms;
    s.jitter_ns = 5 * ms;
    Direction d(s, 2);
    bool early = false, late = false;
    for (int i = 0; i < 2000; ++i) {
        const auto v = d.judge(100, i * ms);
        ASSERT_EQ(v.fate, Fate::carried);
        ASSERT_GE(v.due - i * ms, 25 * ms);
        ASSERT_LE(v.due - i * ms, 35 * ms);
        // The allowed range is 25 to 35 ms, and a due time must land in the outer 2 ms at each
        // end. Without this, a link that ignored jitter and held every packet exactly 30 ms would
        // pass.
        early |= v.due - i * ms < 27 * ms;
        late |= v.due - i * ms > 33 * ms;
    }
    EXPECT_TRUE(early && late) << "jitter spreads both ways";
}

// Runs of lost packets among `n` judged, for each setting.
std::vector<int> loss_runs(const LinkSettings& s, int n, int& lost) {
    Direction d(s, 3);
    std::vector<int> runs;
    int run = 0;
    lost = 0;
    for (int i = 0; i < n; ++i) {
        // Any fate but carried counts as lost, so settings that also limit the rate would mix
        // queue drops into the runs.
        if (d.judge(100, i).fate == Fate::carried) {
            if (run) runs.push_back(run);
            run = 0;
        } else {
            ++run;
            ++lost;
        }
    }
    // A run still open when the packets end is kept, so the runs add up to `lost`. Carried, lost,
    // lost, carried, lost gives runs of 2 and 1 with 3 lost.
    if (run) runs.push_back(run);
    return runs;
}

TEST(Direction, LossComesAtTheRateAndInTheRunsAskedFor) {
    struct Case {
        const char* name;
        LinkSettings s;
        double min_share, max_share;
        int min_run;        // every run but a last cut-off one is at least this long
        double min_mean;    // mean run length at least
    };
    LinkSettings random, burst, ge;
    random.loss = 0.02;
    burst.loss = 0.005;
    // With bursts, loss is the chance that a run starts, not the overall share: 0.005 times 6 is
    // about 0.03, hence the bounds 0.02 to 0.04.
    burst.burst = 6;
    // The chain turns bad with chance p and good again with chance r. Its long-run loss is p / (p
    // + r) = 0.005 / 0.255, about 0.02, and its mean run is 1 / r = 4 packets.
    ge.ge_p = 0.005;
    ge.ge_r = 0.25;
    const Case cases[] = {
        {"random", random, 0.015, 0.025, 1, 1.0},
        {"burst of 6", burst, 0.02, 0.04, 6, 6.0},
        {"Gilbert-Elliott", ge, 0.01, 0.03, 1, 3.0},
    };
    for (const auto& c : cases) {
        int lost = 0;
        const auto runs = loss_runs(c.s, 100000, lost);
        EXPECT_GE(lost, c.min_share * 100000) << c.name;
        EXPECT_LE(lost, c.max_share * 100000) << c.name;
        // Writing i + 1 < size() leaves out the last run and also avoids unsigned wrap-around when
        // there are no runs.
        for (size_t i = 0; i + 1 < runs.size(); ++i) ASSERT_GE(runs[i], c.min_run) << c.name;
        EXPECT_GE(double(lost) / double(runs.size()), c.min_mean) << c.name;
    }
}

TEST(Direction, BottleneckSpacesPacketsAndDropsBeyondItsQueue) {
    LinkSettings s;
    s.rate_bytes_per_s = 1e6;  // 1 ms per 1,000 bytes
    s.queue_bytes = 5000;
    Direction d(s, 4);
    std::vector<int64_t> due;
    int full = 0;
    // All ten packets arrive at time 0, so nothing drains between them: five fill the queue and
    // the other five are refused.
    for (int i = 0; i < 10; ++i) {
        const auto v = d.judge(1000, 0);
        if (v.fate == Fate::queue_full) ++full;
        else due.push_back(v.due);
    }
    ASSERT_EQ(due.size(), 5u) << "five fit in 5,000 bytes of queue";
    EXPECT_EQ(full, 5);
    // A packet is due when its own last byte has been sent, so the first waits 1 ms and the fifth
    // 5 ms.
    for (size_t i = 0; i < due.size(); ++i) EXPECT_EQ(due[i], int64_t(i + 1) * ms);
    // Refused packets add nothing to the backlog.
    EXPECT_EQ(d.backlog_bytes(0), 5000);
    EXPECT_EQ(d.judge(1000, 5 * ms).fate, Fate::carried) << "the queue drains at the rate";
}

// ---------------------------------------------------------------- segmentation

uint64_t sum16(const uint8_t* p, size_t n, uint64_t sum = 0) {
    // Bytes pair up in network order. Carries pile up in the 64-bit sum until fold, so a sum over
    // one range can be passed in as the start of the next.
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint16_t(p[i] << 8 | p[i + 1]);
    // An odd last byte is the high half of a word padded with zero, so only the final range of a
    // chained sum may have odd length.
    if (n & 1) sum += uint16_t(p[n - 1] << 8);
    return sum;
}

// Adds the carries back in, as one's complement sums need. It loops because that can carry again:
// 0x1ffff becomes 0x10000, then 1. Data summed together with its correct checksum folds to 0xffff.
uint16_t fold(uint64_t s) {
    while (s >> 16) s = (s & 0xffff) + (s >> 16);
    return uint16_t(s);
}

// An offload batch as a tun reader gets it: virtio-net header, IP header, TCP or UDP header, payload.
std::vector<uint8_t> batch(bool v6, bool udp, size_t payload, uint16_t mss, uint8_t tcp_flags) {
    const size_t iphl = v6 ? 40 : 20, l4 = udp ? 8 : 20;
    // The buffer starts zeroed, and the length and checksum fields are never filled in, so correct
    // values in the pieces must come from wire::segment.
    std::vector<uint8_t> b(wire::vnet_hdr_len + iphl + l4 + payload);
    wire::VnetHdr h{};
    h.flags = wire::vnet_f_needs_csum;
    h.gso_type = udp ? wire::vnet_gso_udp_l4 : (v6 ? wire::vnet_gso_tcpv6 : wire::vnet_gso_tcpv4);
    h.gso_size = mss;
    // Counted from the start of the IP header, not from the virtio-net header in front of it.
    h.csum_start = uint16_t(iphl);
    h.csum_offset = udp ? 6 : 16;
    std::memcpy(b.data(), &h, sizeof h);
    uint8_t* ip = b.data() + wire::vnet_hdr_len;
    const uint8_t proto = udp ? 17 : 6;
    if (v6) {
        ip[0] = 0x60;
        ip[6] = proto;
        ip[7] = 64;
        ip[8 + 15] = 1;
        ip[24 + 15] = 2;
    } else {
        ip[0] = 0x45;
        ip[4] = 0x12, ip[5] = 0x34;
        ip[8] = 64;
        ip[9] = proto;
        ip[12] = 10, ip[15] = 1;
        ip[16] = 10, ip[19] = 2;
    }
    uint8_t* l = ip + iphl;
    l[0] = 0x30, l[1] = 0x39, l[2] = 0x1f, l[3] = 0x90;
    if (!udp) {
        l[4] = 0xff, l[5] = 0xff, l[6] = 0xff, l[7] = 0x00;  // a sequence number that wraps within the batch
        l[12] = 0x50;
        l[13] = tcp_flags;
    }
    // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so lost,
    // repeated or misplaced payload shows up unless it is off by a multiple of 256.
    for (size_t i = 0; i < payload; ++i) ip[iphl + l4 + i] = uint8_t(i * 7);
    return b;
}

TEST(Segment, BatchesBecomePacketsAReceiverAccepts) {
    struct Case {
        const char* name;
        bool v6, udp;
        size_t payload;
        uint16_t mss;
    };
    const Case cases[] = {
        {"TCP over IPv4", false, false, 4000, 1448},
        {"TCP over IPv6", true, false, 64000, 1428},
        {"TCP, one exact piece", false, false, 1448, 1448},
        {"UDP over IPv4", false, true, 1400 * 40, 1400},
        {"UDP over IPv6, short last", true, true, 3000, 1232},
    };
    for (const auto& c : cases) {
        const uint8_t flags = 0x80 | 0x10 | 0x08 | 0x01;  // CWR, ACK, PSH, FIN
        const auto in = batch(c.v6, c.udp, c.payload, c.mss, flags);
        const size_t iphl = c.v6 ? 40 : 20, l4 = c.udp ? 8 : 20;
        std::vector<uint8_t> scratch, joined;
        std::vector<std::vector<uint8_t>> pieces;
        const size_t n = wire::segment(in.data(), in.size(), scratch,
                                       [&](const uint8_t* d, size_t len) { pieces.emplace_back(d, d + len); });
        // Division rounded up: 4,000 bytes at 1,448 make 3 pieces, the last of 1,104, while
        // exactly 1,448 bytes make one piece and no empty second.
        ASSERT_EQ(n, (c.payload + c.mss - 1) / c.mss) << c.name;
        ASSERT_EQ(pieces.size(), n) << c.name;
        for (size_t i = 0; i < n; ++i) {
            auto& p = pieces[i];
            wire::VnetHdr h;
            std::memcpy(&h, p.data(), sizeof h);
            EXPECT_EQ(h.gso_type, wire::vnet_gso_none) << c.name;
            ASSERT_EQ(h.flags, wire::vnet_f_needs_csum) << c.name;
            uint8_t* ip = p.data() + wire::vnet_hdr_len;
            const size_t ip_len = p.size() - wire::vnet_hdr_len;
            const size_t chunk = ip_len - iphl - l4;
            EXPECT_EQ(chunk, i + 1 < n ? c.mss : c.payload - (n - 1) * c.mss) << c.name;
            if (c.v6) {
                // The IPv6 length field leaves out the fixed 40-byte header, whereas the IPv4 one
                // below counts its header too.
                EXPECT_EQ(size_t(ip[4] << 8 | ip[5]), ip_len - 40) << c.name;
            } else {
                EXPECT_EQ(size_t(ip[2] << 8 | ip[3]), ip_len) << c.name;
                EXPECT_EQ(ip[4] << 8 | ip[5], int(0x1234 + i)) << c.name;
                EXPECT_EQ(fold(sum16(ip, 20)), 0xffff) << c.name << ": IPv4 header checksum";
            }
            uint8_t* l = ip + iphl;
            if (c.udp) {
                EXPECT_EQ(size_t(l[4] << 8 | l[5]), l4 + chunk) << c.name;
            } else {
                const uint32_t seq = uint32_t(l[4]) << 24 | uint32_t(l[5]) << 16 | uint32_t(l[6]) << 8 | l[7];
                // Unsigned arithmetic wraps as TCP sequence numbers do: the second piece of the
                // IPv4 case starts at 0xffffff00 + 1448, which is 1192.
                EXPECT_EQ(seq, uint32_t(0xffffff00u + i * c.mss)) << c.name;
                EXPECT_EQ(bool(l[13] & 0x80), i == 0) << c.name << ": CWR on the first piece only";
                EXPECT_EQ(bool(l[13] & 0x09), i + 1 == n) << c.name << ": FIN and PSH on the last only";
                EXPECT_TRUE(l[13] & 0x10) << c.name;
            }
            // Finish the partial checksum the way the receiving kernel does, then check it whole.
            const size_t off = h.csum_start + h.csum_offset;
            // The sum takes in what the checksum field already holds, which must be the
            // pseudo-header's sum, so it has to be computed before the next two lines overwrite
            // that field.
            const uint16_t partial = fold(sum16(ip + h.csum_start, ip_len - h.csum_start));
            ip[off] = uint8_t(~partial >> 8);
            ip[off + 1] = uint8_t(~partial);
            // The pseudo-header starts with both addresses: 32 bytes from offset 8 in IPv6, 8
            // bytes from offset 12 in IPv4. The protocol number and transport length follow.
            uint64_t pseudo = c.v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8);
            pseudo += (c.udp ? 17 : 6) + ip_len - iphl;
            EXPECT_EQ(fold(sum16(ip + iphl, ip_len - iphl, pseudo)), 0xffff) << c.name << ": transport checksum";
            joined.insert(joined.end(), ip + iphl + l4, ip + ip_len);
        }
        EXPECT_TRUE(std::equal(joined.begin(), joined.end(), in.end() - long(c.payload))) << c.name;
    }
}

TEST(Segment, PacketsThatAreNotBatchesAreLeftWhole) {
    auto plain = batch(false, false, 1000, 1448, 0x10);
    // Byte 1 of the virtio-net header is gso_type; the rest still describes a batch.
    plain[1] = wire::vnet_gso_none;
    auto v6_ext = batch(true, false, 4000, 1400, 0x10);
    v6_ext[wire::vnet_hdr_len + 6] = 0;  // a hop-by-hop extension header before TCP
    auto truncated = batch(false, false, 4000, 1448, 0x10);
    // Leaves the 20-byte IP header and only 10 of the 20 TCP header bytes, so the headers cannot
    // be read in full.
    truncated.resize(wire::vnet_hdr_len + 30);
    std::vector<uint8_t> scratch;
    for (const auto* p : {&plain, &v6_ext, &truncated}) {
        int calls = 0;
        // A return of 0 with no callback tells the caller that nothing was cut and the packet is
        // still its own to pass on.
        EXPECT_EQ(wire::segment(p->data(), p->size(), scratch, [&](const uint8_t*, size_t) { ++calls; }), 0u);
        EXPECT_EQ(calls, 0);
    }
}

}  // namespace
