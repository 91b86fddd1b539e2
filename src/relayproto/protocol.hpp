// The relay protocol: what an endpoint and a relay server say to each other
// over one TCP or TLS connection. Pure encoding and decoding; no sockets, no
// clocks, and nothing about which path a packet should take.
//
// Message flow
//
//   endpoint                                              relay
//      | GET /relay HTTP/1.1                                |
//      | Host: relay.example.net                            |
//      | Connection: Upgrade                                |
//      | Upgrade: quorvels-relay/1                          |
//      |--------------------------------------------------->|
//      |              HTTP/1.1 101 Switching Protocols      |
//      |              Upgrade: quorvels-relay/1             |
//      |<---------------------------------------------------|
//      |  from here on only frames, in both directions      |
//      |              Challenge(32 fresh random bytes)      |
//      |<---------------------------------------------------|
//      | Login(id, Ed25519 signature by id's key over       |
//      |       LOGIN_CONTEXT || relay authority ||          |
//      |       challenge)                                   |
//      |--------------------------------------------------->| checks that the authority (the
//      |              ServerInfo(stun port, keep-alive)     | Host header) names it, then the
//      |<---------------------------------------------------| signature; an older link of the
//      |                                                    | same id is replaced
//      |<---------------------------------------------------|
//      | SendPacket(dst id, packet)                         |
//      |--------------------------------------------------->| RecvPacket(src = the id this
//      |              RecvPacket(src id, packet)            | link proved, packet) to dst
//      |<---------------------------------------------------|
//      |              PeerGone(id, reason)                  | dst has no link here, or a peer
//      |<---------------------------------------------------| that sent to us has left
//      | Features(bits) <-> Features(bits), either way       | optional: what each side takes
//      |                                                    | (both sides skip it if older)
//      | SendPackets(dst id, packets) once both announced   |
//      | FEATURE_PACKET_BATCHES                             |
//      |--------------------------------------------------->| RecvPackets(src id, the same
//      |              RecvPackets(src id, packets)          | packets) to a dst that announced
//      |<---------------------------------------------------| it, else one RecvPacket each
//      | Ping(8 bytes) -> Pong(the same 8 bytes), either way|
//      |<-------------------------------------------------->|
//      |              Goodbye(reason), then close           | login refused, bad frame,
//      |<---------------------------------------------------| replaced by a newer link, stop
//
// The relay authority is the host and port of the relay URL as the endpoint
// dialled it, sent as the upgrade request's Host header. Signing it makes a
// login good for one relay only: a relay that passes another relay's
// challenge on to its own clients gets signatures made out to itself, which
// the other relay refuses.
//
// A frame is a type byte, a payload length (32-bit big-endian) and the
// payload. A payload longer than MAX_FRAME_PAYLOAD is refused as soon as its
// header is seen. Fixed-size frames must have exactly their size. Frame types
// this version does not know are skipped by both sides, so later versions can
// add optional frames; a known frame sent in the wrong direction, before
// login, or with a bad size is a protocol error that ends the link.
//
// Batches. A QUIC sender hands out packets in bursts, most of them for one
// peer; carried one frame each, every packet costs a frame's work at the
// sender, the relay and the receiver. SendPackets and RecvPackets carry a
// burst in one frame: the peer's id, then records of a 16-bit big-endian
// length and that many packet bytes, at least one record and none empty.
// The relay passes a batch on as one frame with the sender's id in place of
// the receiver's, the records untouched. A side sends batches only to a
// side that announced FEATURE_PACKET_BATCHES in a Features frame after
// login; a relay without the feature skips the Features frame as unknown
// and never announces it, so the endpoint sends it single packets.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"

namespace quorvels::relayproto {

// The HTTP path a relay link asks to upgrade.
inline constexpr std::string_view RELAY_PATH = "/relay";
// The Upgrade token, which also names the protocol version.
inline constexpr std::string_view UPGRADE_TOKEN = "quorvels-relay/1";
// Signed before the challenge, so a login signature means nothing elsewhere.
inline constexpr std::string_view LOGIN_CONTEXT = "quorvels-relay/1 login challenge";

// Type byte plus 32-bit length.
inline constexpr size_t FRAME_HEADER_SIZE = 5;
// The largest payload of any frame.
inline constexpr size_t MAX_FRAME_PAYLOAD = 64 * 1024;
// The largest packet carried in SendPacket or RecvPacket.
inline constexpr size_t MAX_PACKET_SIZE = MAX_FRAME_PAYLOAD - 32;
// The longest Goodbye reason; longer ones are cut on encoding.
inline constexpr size_t MAX_GOODBYE_REASON = 512;
inline constexpr size_t CHALLENGE_SIZE = 32;

enum class FrameType : uint8_t {
  challenge = 1,
  login = 2,
  server_info = 3,
  send_packet = 4,
  recv_packet = 5,
  ping = 6,
  pong = 7,
  peer_gone = 8,
  goodbye = 9,
  features = 10,
  send_packets = 11,
  recv_packets = 12,
};

// Features bits.
inline constexpr uint32_t FEATURE_PACKET_BATCHES = 1u << 0;

// The length field of one packet record in a batch.
inline constexpr size_t BATCH_RECORD_HEADER = 2;
// The most packet bytes and record headers a batch holds (after the id).
inline constexpr size_t MAX_BATCH_RECORDS = MAX_FRAME_PAYLOAD - 32;

// Why the relay says a peer is gone. Values this version does not know are
// kept as they are and mean "gone" all the same.
enum class PeerGoneReason : uint8_t {
  disconnected = 0,   // the peer's link closed
  not_connected = 1,  // a packet was sent to an id with no link on this relay
};

struct Challenge {
  std::array<uint8_t, CHALLENGE_SIZE> nonce{};
  bool operator==(const Challenge&) const = default;
};

struct Login {
  EndpointId id;
  std::array<uint8_t, 64> signature{};
  bool operator==(const Login&) const = default;
};

struct ServerInfo {
  uint16_t stun_port = 0;  // 0: this relay answers no STUN requests
  uint32_t keepalive_seconds = 0;
  bool operator==(const ServerInfo&) const = default;
};

// The packet views point into the decoded frame's bytes.
struct SendPacket {
  EndpointId dst;
  std::span<const uint8_t> packet;
  bool operator==(const SendPacket& o) const { return dst == o.dst && std::ranges::equal(packet, o.packet); }
};

struct RecvPacket {
  EndpointId src;
  std::span<const uint8_t> packet;
  bool operator==(const RecvPacket& o) const { return src == o.src && std::ranges::equal(packet, o.packet); }
};

struct Ping {
  std::array<uint8_t, 8> data{};
  bool operator==(const Ping&) const = default;
};

struct Pong {
  std::array<uint8_t, 8> data{};
  bool operator==(const Pong&) const = default;
};

struct PeerGone {
  EndpointId id;
  PeerGoneReason reason = PeerGoneReason::disconnected;
  bool operator==(const PeerGone&) const = default;
};

struct Goodbye {
  std::string reason;
  bool operator==(const Goodbye&) const = default;
};

// What a side takes beyond this protocol's first version: FEATURE_* bits.
// Bits it does not know are ignored by the other side.
struct Features {
  uint32_t bits = 0;
  bool operator==(const Features&) const = default;
};

// A batch's records as they are on the wire (see "Batches" above); decoding
// checks them, so for_each_packet can trust their shape.
struct SendPackets {
  EndpointId dst;
  std::span<const uint8_t> records;
  bool operator==(const SendPackets& o) const { return dst == o.dst && std::ranges::equal(records, o.records); }
};

struct RecvPackets {
  EndpointId src;
  std::span<const uint8_t> records;
  bool operator==(const RecvPackets& o) const { return src == o.src && std::ranges::equal(records, o.records); }
};

// A frame of a type this version does not know; receivers skip it.
struct UnknownFrame {
  uint8_t type = 0;
  bool operator==(const UnknownFrame&) const = default;
};

using Frame = std::variant<Challenge, Login, ServerInfo, SendPacket, RecvPacket, Ping, Pong, PeerGone, Goodbye,
                           Features, SendPackets, RecvPackets, UnknownFrame>;

// Appends the encoded frame to `out`. Packets longer than MAX_PACKET_SIZE
// must be refused by the caller before encoding (asserted); Goodbye reasons
// are cut to MAX_GOODBYE_REASON bytes.
void append_frame(std::vector<uint8_t>& out, const Frame& frame);
std::vector<uint8_t> encode_frame(const Frame& frame);

// Decodes one frame's payload; the error says what is wrong with it. Views in
// the result point into `payload`.
Result<Frame> decode_frame(uint8_t type, std::span<const uint8_t> payload);

// The lower-case name of a frame type, for logs and errors.
std::string_view frame_name(uint8_t type);

// Calls `fn(std::span<const uint8_t> packet)` for each packet of a decoded
// batch's records, in order.
template <class F>
void for_each_packet(std::span<const uint8_t> records, F&& fn) {
  size_t pos = 0;
  while (pos + BATCH_RECORD_HEADER <= records.size()) {
    const size_t len = (size_t{records[pos]} << 8) | records[pos + 1];
    fn(records.subspan(pos + BATCH_RECORD_HEADER, len));
    pos += BATCH_RECORD_HEADER + len;
  }
}

// Builds one SendPackets or RecvPackets frame at the end of `out`, packet by
// packet. Nothing is left in `out` when no packet was added.
class BatchWriter {
 public:
  BatchWriter(std::vector<uint8_t>& out, FrameType type, const EndpointId& peer);
  // True when a packet of `size` bytes still fits this frame.
  bool fits(size_t size) const { return records_ + BATCH_RECORD_HEADER + size <= MAX_BATCH_RECORDS; }
  // Adds a packet that fits (asserted), of at least one byte.
  void add(std::span<const uint8_t> packet);
  size_t packets() const { return packets_; }
  // Fills in the frame's length, or takes the frame away again when it
  // holds no packet. Call once, before anything else is appended to `out`.
  void finish();

 private:
  std::vector<uint8_t>& out_;
  size_t start_;
  size_t records_ = 0;
  size_t packets_ = 0;
};

// The longest relay authority a login can be made out to.
inline constexpr size_t MAX_AUTHORITY_SIZE = 1024;

// The bytes an endpoint signs to log in: LOGIN_CONTEXT, a zero byte, the
// relay authority in lower case with a two-byte big-endian length before it,
// then the challenge. Authorities longer than MAX_AUTHORITY_SIZE are cut
// (verify_login refuses them first).
std::vector<uint8_t> login_message(const Challenge& challenge, std::string_view authority);
// Signs `challenge` for the relay at `authority` with the Ed25519 key whose
// 32-byte seed is `secret_seed`.
Login sign_login(const std::array<uint8_t, 32>& secret_seed, const Challenge& challenge, std::string_view authority);
// True when `login.signature` is the signature of `login.id` over the login
// message of `challenge` and `authority` (compared without regard to case).
bool verify_login(const Login& login, const Challenge& challenge, std::string_view authority);

// Cuts a frame stream into frames, however the bytes arrive. Holds memory
// only while a frame is incomplete.
class FrameReader {
 public:
  // Feeds `bytes`; calls `on_frame(uint8_t type, std::span<const uint8_t>
  // payload)` for each complete frame, the view valid only during the call.
  // `on_frame` returns a Status; a failure stops feeding and is returned. An
  // oversize length fails as soon as its header is complete. After a failure
  // the reader must not be fed again.
  template <class F>
  Status feed(std::span<const uint8_t> bytes, F&& on_frame);

  // True when no part of a frame is held.
  bool idle() const { return partial_.empty(); }
  // Fails with "truncated frame" when the stream ended inside a frame.
  Status finish() const;

 private:
  static Result<uint32_t> payload_length(const uint8_t* header);

  // Bytes of the incomplete frame at the end of what was fed, its header
  // included; released once the frame completes.
  std::vector<uint8_t> partial_;
};

template <class F>
Status FrameReader::feed(std::span<const uint8_t> bytes, F&& on_frame) {
  size_t pos = 0;
  const size_t n = bytes.size();
  if (!partial_.empty()) {
    while (partial_.size() < FRAME_HEADER_SIZE && pos < n) partial_.push_back(bytes[pos++]);
    if (partial_.size() < FRAME_HEADER_SIZE) return {};
    QR_TRY(uint32_t len, payload_length(partial_.data()));
    size_t want = FRAME_HEADER_SIZE + len - partial_.size();
    size_t take = std::min(want, n - pos);
    partial_.insert(partial_.end(), bytes.begin() + static_cast<ptrdiff_t>(pos),
                    bytes.begin() + static_cast<ptrdiff_t>(pos + take));
    pos += take;
    if (partial_.size() < FRAME_HEADER_SIZE + len) return {};
    std::vector<uint8_t> frame = std::exchange(partial_, {});
    QR_TRY_STATUS(on_frame(frame[0], std::span<const uint8_t>(frame.data() + FRAME_HEADER_SIZE, len)));
  }
  while (n - pos >= FRAME_HEADER_SIZE) {
    QR_TRY(uint32_t len, payload_length(bytes.data() + pos));
    if (n - pos - FRAME_HEADER_SIZE < len) {
      partial_.reserve(FRAME_HEADER_SIZE + len);
      break;
    }
    QR_TRY_STATUS(on_frame(bytes[pos], bytes.subspan(pos + FRAME_HEADER_SIZE, len)));
    pos += FRAME_HEADER_SIZE + len;
  }
  partial_.insert(partial_.end(), bytes.begin() + static_cast<ptrdiff_t>(pos), bytes.end());
  return {};
}

}  // namespace quorvels::relayproto
