// Cutting a segmentation-offload packet (TCP or UDP) into the packets a real
// link would carry, without I/O.
//
// With segmentation offload the kernel hands a tun reader one "super packet"
// of up to 64 KiB: a virtio-net header (gso_type, gso_size), then one IPv4 or
// IPv6 header and one TCP or UDP header in front of the whole payload. The
// pieces made here each get a copy of both headers and gso_size bytes of
// payload, with the IP length, IPv4 identification and header checksum, TCP
// sequence number and flags (or UDP length) adjusted as the kernel's own
// segmentation would. Their transport checksum is left to the receiver as a
// partial checksum (NEEDS_CSUM with the pseudo-header sum in place), which a
// tun writer may hand to the kernel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace wire {

// The virtio-net header in front of every packet of a tun with IFF_VNET_HDR
// (the kernel's <linux/virtio_net.h> does not compile as C++).
struct VnetHdr {
    uint8_t flags;
    uint8_t gso_type;
    uint16_t hdr_len;
    uint16_t gso_size;
    uint16_t csum_start;
    uint16_t csum_offset;
};
constexpr uint8_t vnet_f_needs_csum = 1;
constexpr uint8_t vnet_gso_none = 0, vnet_gso_tcpv4 = 1, vnet_gso_tcpv6 = 4, vnet_gso_udp_l4 = 5, vnet_gso_ecn = 0x80;
constexpr size_t vnet_hdr_len = sizeof(VnetHdr);
static_assert(vnet_hdr_len == 10);

namespace detail {

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }
inline void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void put32(uint8_t* p, uint32_t v) { put16(p, uint16_t(v >> 16)); put16(p + 2, uint16_t(v)); }

// The one's complement sum of `n` bytes (an even count) added to `sum`.
inline uint64_t add_words(uint64_t sum, const uint8_t* p, size_t n) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
    return sum;
}

inline uint16_t fold(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

}  // namespace detail

// Calls `sink(data, len)` once per piece of the offload packet `pkt` (`len`
// bytes starting with its virtio-net header) and returns the number of
// pieces, or 0 when the packet is not one this function cuts (not TCP or
// UDP offload, IPv6 extension headers, malformed): the caller then carries it
// whole. `scratch` is reused between calls. With `build` false nothing is
// copied: `sink(nullptr, len)` learns only each piece's length.
template <class Sink>
size_t segment(const uint8_t* pkt, size_t len, std::vector<uint8_t>& scratch, Sink&& sink, bool build = true) {
    using namespace detail;
    if (len < vnet_hdr_len + 20) return 0;
    VnetHdr h;
    std::memcpy(&h, pkt, sizeof h);
    const uint8_t type = h.gso_type & uint8_t(~vnet_gso_ecn);
    if (type != vnet_gso_tcpv4 && type != vnet_gso_tcpv6 && type != vnet_gso_udp_l4) return 0;
    const bool udp = type == vnet_gso_udp_l4;
    const uint8_t proto = udp ? 17 : 6;
    const uint8_t* ip = pkt + vnet_hdr_len;
    const size_t ip_total = len - vnet_hdr_len;
    const bool v4 = (ip[0] >> 4) == 4;
    size_t iphl;
    if (v4) {
        iphl = size_t(ip[0] & 0x0f) * 4;
        if (iphl < 20 || ip[9] != proto) return 0;
    } else {
        if ((ip[0] >> 4) != 6 || ip_total < 40 || ip[6] != proto) return 0;
        iphl = 40;
    }
    if (ip_total < iphl + 20) return 0;
    const uint8_t* tcp = ip + iphl;
    const size_t tcphl = udp ? 8 : size_t(tcp[12] >> 4) * 4;
    const size_t hdrs = iphl + tcphl;
    const size_t mss = h.gso_size;
    if (tcphl < (udp ? 8u : 20u) || ip_total < hdrs || mss == 0) return 0;
    const size_t payload = ip_total - hdrs;
    const size_t count = payload == 0 ? 1 : (payload + mss - 1) / mss;
    const uint32_t seq0 = udp ? 0 : get32(tcp + 4);
    const uint16_t id0 = v4 ? get16(ip + 4) : 0;
    const uint8_t flags0 = tcp[13];
    for (size_t i = 0; i < count; ++i) {
        const size_t off = i * mss;
        const size_t chunk = payload - off < mss ? payload - off : mss;
        if (!build) {
            sink(static_cast<const uint8_t*>(nullptr), vnet_hdr_len + hdrs + chunk);
            continue;
        }
        scratch.resize(vnet_hdr_len + hdrs + chunk);
        uint8_t* out = scratch.data();
        VnetHdr oh{};
        oh.flags = vnet_f_needs_csum;
        oh.gso_type = vnet_gso_none;
        oh.csum_start = uint16_t(iphl);
        oh.csum_offset = udp ? 6 : 16;
        std::memcpy(out, &oh, sizeof oh);
        uint8_t* oip = out + vnet_hdr_len;
        std::memcpy(oip, ip, hdrs);
        std::memcpy(oip + hdrs, ip + hdrs + off, chunk);
        uint8_t* otcp = oip + iphl;
        const size_t tcp_len = tcphl + chunk;
        if (v4) {
            put16(oip + 2, uint16_t(hdrs + chunk));
            put16(oip + 4, uint16_t(id0 + i));
            put16(oip + 10, 0);
            put16(oip + 10, uint16_t(~fold(add_words(0, oip, iphl))));
        } else {
            put16(oip + 4, uint16_t(tcp_len));
        }
        if (udp) {
            put16(otcp + 4, uint16_t(tcp_len));
        } else {
            put32(otcp + 4, seq0 + uint32_t(off));
            uint8_t f = flags0;
            if (i + 1 < count) f &= uint8_t(~(0x01 | 0x08));  // FIN and PSH only on the last piece
            if (i > 0) f &= uint8_t(~0x80);                    // CWR only on the first
            otcp[13] = f;
        }
        uint64_t pseudo = v4 ? add_words(0, oip + 12, 8) : add_words(0, oip + 8, 32);
        pseudo += proto + tcp_len;
        put16(otcp + (udp ? 6 : 16), fold(pseudo));
        sink(static_cast<const uint8_t*>(out), scratch.size());
    }
    return count;
}

}  // namespace wire
