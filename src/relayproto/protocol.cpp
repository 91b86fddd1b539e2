/*
 * Translates between frames in memory and their wire form: a type byte, a four-byte big-endian
 * payload length, then the payload. append_frame and BatchWriter both write the length as zero and
 * patch it once the payload is in place, while decode_frame takes a type and payload that have
 * already been separated. Batches can be built record by record with BatchWriter, and
 * check_records walks the same layout when they come in. For logins, sign_login and verify_login
 * both build the signed bytes with login_message, so the two ends agree only while they use the
 * same challenge and authority.
 */
#include "relayproto/protocol.hpp"

#include "platform/bytes.hpp"

#include <sodium.h>

#include <cassert>
#include <cstring>

#include <fmt/format.h>

namespace quorvels::relayproto {

namespace {

template <size_t N>
void put_bytes(std::vector<uint8_t>& out, const std::array<uint8_t, N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// Copies N bytes without looking at any length, so the caller must have checked the payload size
// first. memcpy also makes unaligned positions in a payload fine.
template <size_t N>
std::array<uint8_t, N> get_array(const uint8_t* p) {
  std::array<uint8_t, N> a;
  std::memcpy(a.data(), p, N);
  return a;
}

EndpointId get_id(const uint8_t* p) { return EndpointId{get_array<32>(p)}; }

// Writes the header, then lets `body` append the payload, then fills in the
// payload length.
template <class Body>
void framed(std::vector<uint8_t>& out, FrameType type, Body&& body) {
  // An index, not a pointer: `out` may already hold earlier frames, and appending the payload may
  // reallocate it.
  size_t start = out.size();
  out.push_back(static_cast<uint8_t>(type));
  put_u32(out, 0);
  body();
  size_t len = out.size() - start - FRAME_HEADER_SIZE;
  assert(len <= MAX_FRAME_PAYLOAD);
  // The shifts run 24, 16, 8, 0, so a payload of 300 bytes is stored as 00 00 01 2c.
  for (int i = 0; i < 4; ++i) out[start + 1 + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (24 - 8 * i));
}

Error bad_size(uint8_t type, size_t got, std::string_view want) {
  return Error(fmt::format("malformed {} frame: payload of {} bytes, expected {}", frame_name(type), got, want));
}

// A batch's records: each a length of at least one and that many bytes,
// ending exactly at the end of the frame.
Status check_records(uint8_t type, std::span<const uint8_t> records) {
  size_t pos = 0;
  size_t index = 0;
  while (pos < records.size()) {
    if (records.size() - pos < BATCH_RECORD_HEADER) {
      return Error(fmt::format("malformed {} frame: packet {} has a cut length", frame_name(type), index));
    }
    const size_t len = get_u16(records.data() + pos);
    if (len == 0) return Error(fmt::format("malformed {} frame: packet {} is empty", frame_name(type), index));
    // Compares what is left instead of adding to `pos`; the cut-length check above keeps this
    // subtraction from wrapping below zero. With 10 bytes left and a two-byte length, a packet may
    // have at most 8.
    if (records.size() - pos - BATCH_RECORD_HEADER < len) {
      return Error(fmt::format("malformed {} frame: packet {} of {} bytes runs past the frame's end", frame_name(type),
                               index, len));
    }
    pos += BATCH_RECORD_HEADER + len;
    ++index;
  }
  return {};
}

}  // namespace

// Takes the raw byte because it also names types read from the wire; a value outside the enum
// falls through the switch to "unknown".
std::string_view frame_name(uint8_t type) {
  switch (static_cast<FrameType>(type)) {
    case FrameType::challenge: return "challenge";
    case FrameType::login: return "login";
    case FrameType::server_info: return "server info";
    case FrameType::send_packet: return "send packet";
    case FrameType::recv_packet: return "receive packet";
    case FrameType::ping: return "ping";
    case FrameType::pong: return "pong";
    case FrameType::peer_gone: return "peer gone";
    case FrameType::goodbye: return "goodbye";
    case FrameType::features: return "features";
    case FrameType::send_packets: return "send packets";
    case FrameType::recv_packets: return "receive packets";
  }
  return "unknown";
}

// Appends after whatever `out` holds, so several frames can be gathered in one buffer. The asserts
// on packet and batch sizes are preconditions for the caller, not errors reported to it.
void append_frame(std::vector<uint8_t>& out, const Frame& frame) {
  std::visit(
      [&](const auto& f) {
        using T = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<T, Challenge>) {
          framed(out, FrameType::challenge, [&] { put_bytes(out, f.nonce); });
        } else if constexpr (std::is_same_v<T, Login>) {
          framed(out, FrameType::login, [&] {
            put_bytes(out, f.id.bytes);
            put_bytes(out, f.signature);
          });
        } else if constexpr (std::is_same_v<T, ServerInfo>) {
          framed(out, FrameType::server_info, [&] {
            put_u16(out, f.stun_port);
            put_u32(out, f.keepalive_seconds);
          });
        } else if constexpr (std::is_same_v<T, SendPacket> || std::is_same_v<T, RecvPacket>) {
          assert(f.packet.size() <= MAX_PACKET_SIZE);
          constexpr FrameType type = std::is_same_v<T, SendPacket> ? FrameType::send_packet : FrameType::recv_packet;
          // The lambda returns a reference, so picking the destination or the source id by frame
          // type copies nothing.
          const EndpointId& id = [&]() -> const EndpointId& {
            if constexpr (std::is_same_v<T, SendPacket>) {
              return f.dst;
            } else {
              return f.src;
            }
          }();
          // Room for header, id and packet is reserved at once, so the inserts below do not
          // reallocate.
          out.reserve(out.size() + FRAME_HEADER_SIZE + 32 + f.packet.size());
          framed(out, type, [&] {
            put_bytes(out, id.bytes);
            out.insert(out.end(), f.packet.begin(), f.packet.end());
          });
        } else if constexpr (std::is_same_v<T, Ping>) {
          framed(out, FrameType::ping, [&] { put_bytes(out, f.data); });
        } else if constexpr (std::is_same_v<T, Pong>) {
          framed(out, FrameType::pong, [&] { put_bytes(out, f.data); });
        } else if constexpr (std::is_same_v<T, PeerGone>) {
          framed(out, FrameType::peer_gone, [&] {
            put_bytes(out, f.id.bytes);
            out.push_back(static_cast<uint8_t>(f.reason));
          });
        } else if constexpr (std::is_same_v<T, Features>) {
          framed(out, FrameType::features, [&] { put_u32(out, f.bits); });
        } else if constexpr (std::is_same_v<T, SendPackets> || std::is_same_v<T, RecvPackets>) {
          assert(f.records.size() <= MAX_BATCH_RECORDS);
          constexpr FrameType type = std::is_same_v<T, SendPackets> ? FrameType::send_packets : FrameType::recv_packets;
          const EndpointId& id = [&]() -> const EndpointId& {
            if constexpr (std::is_same_v<T, SendPackets>) {
              return f.dst;
            } else {
              return f.src;
            }
          }();
          out.reserve(out.size() + FRAME_HEADER_SIZE + 32 + f.records.size());
          // The records are copied as they stand: they must already be in batch form, each packet
          // behind its length. check_records runs on decoding, not here.
          framed(out, type, [&] {
            put_bytes(out, id.bytes);
            out.insert(out.end(), f.records.begin(), f.records.end());
          });
        } else if constexpr (std::is_same_v<T, Goodbye>) {
          framed(out, FrameType::goodbye, [&] {
            // A longer reason is cut, since decode_frame refuses a goodbye above this limit.
            size_t n = std::min(f.reason.size(), MAX_GOODBYE_REASON);
            out.insert(out.end(), f.reason.begin(), f.reason.begin() + static_cast<ptrdiff_t>(n));
          });
        } else {
          // Makes a new frame type without a branch above fail to compile instead of being written
          // as an unknown frame.
          static_assert(std::is_same_v<T, UnknownFrame>);
          // An unknown frame keeps its type alone, so it is written with an empty payload.
          out.push_back(f.type);
          put_u32(out, 0);
        }
      },
      frame);
}

std::vector<uint8_t> encode_frame(const Frame& frame) {
  std::vector<uint8_t> out;
  append_frame(out, frame);
  return out;
}

// Each fixed-size case checks the exact size before reading, because the get_ helpers do no bounds
// checks. Trailing bytes are refused as well as missing ones.
Result<Frame> decode_frame(uint8_t type, std::span<const uint8_t> payload) {
  if (payload.size() > MAX_FRAME_PAYLOAD) {
    return Error(fmt::format("{} frame too large: {} bytes", frame_name(type), payload.size()));
  }
  const uint8_t* p = payload.data();
  const size_t n = payload.size();
  switch (static_cast<FrameType>(type)) {
    case FrameType::challenge:
      if (n != CHALLENGE_SIZE) return bad_size(type, n, "32");
      return Frame{Challenge{get_array<CHALLENGE_SIZE>(p)}};
    case FrameType::login:
      // 32 bytes of id, then 64 of signature.
      if (n != 96) return bad_size(type, n, "96");
      return Frame{Login{get_id(p), get_array<64>(p + 32)}};
    case FrameType::server_info:
      if (n != 6) return bad_size(type, n, "6");
      return Frame{ServerInfo{get_u16(p), get_u32(p + 2)}};
    case FrameType::send_packet:
    case FrameType::recv_packet: {
      // Exactly 32 bytes would be an id with an empty packet, which is refused.
      if (n <= 32) return bad_size(type, n, "an id and at least one packet byte");
      EndpointId id = get_id(p);
      auto packet = payload.subspan(32);
      if (static_cast<FrameType>(type) == FrameType::send_packet) return Frame{SendPacket{id, packet}};
      return Frame{RecvPacket{id, packet}};
    }
    case FrameType::ping:
      if (n != 8) return bad_size(type, n, "8");
      return Frame{Ping{get_array<8>(p)}};
    case FrameType::pong:
      if (n != 8) return bad_size(type, n, "8");
      return Frame{Pong{get_array<8>(p)}};
    case FrameType::peer_gone:
      if (n != 33) return bad_size(type, n, "33");
      // The reason byte is not checked against the named values, so a reader of PeerGone must cope
      // with others.
      return Frame{PeerGone{get_id(p), static_cast<PeerGoneReason>(p[32])}};
    case FrameType::goodbye:
      if (n > MAX_GOODBYE_REASON) return bad_size(type, n, "at most 512");
      return Frame{Goodbye{std::string(reinterpret_cast<const char*>(p), n)}};
    case FrameType::features:
      if (n != 4) return bad_size(type, n, "4");
      return Frame{Features{get_u32(p)}};
    case FrameType::send_packets:
    case FrameType::recv_packets: {
      // check_records accepts an empty span, so this test is what refuses a batch without packets.
      // The smallest one is an id, a length and one byte: 32 + 2 + 1 = 35.
      if (n < 32 + BATCH_RECORD_HEADER + 1) return bad_size(type, n, "an id and at least one packet");
      auto records = payload.subspan(32);
      // The whole batch is checked before a frame is returned; one bad record refuses all of them.
      QR_TRY_STATUS(check_records(type, records));
      EndpointId id = get_id(p);
      if (static_cast<FrameType>(type) == FrameType::send_packets) return Frame{SendPackets{id, records}};
      return Frame{RecvPackets{id, records}};
    }
  }
  // A type this code does not know is not an error: the payload is dropped and the caller can skip
  // the frame.
  return Frame{UnknownFrame{type}};
}

// Opens a batch frame in place at the end of `out`. Until finish() the length field is zero, and
// nothing else may append to or shorten `out`, or the bytes would be counted as part of this
// frame.
BatchWriter::BatchWriter(std::vector<uint8_t>& out, FrameType type, const EndpointId& peer)
    : out_(out), start_(out.size()) {
  assert(type == FrameType::send_packets || type == FrameType::recv_packets);
  out_.push_back(static_cast<uint8_t>(type));
  put_u32(out_, 0);
  put_bytes(out_, peer.bytes);
}

void BatchWriter::add(std::span<const uint8_t> packet) {
  // An empty packet would be refused by check_records, and the cast below keeps 16 bits of the
  // size, so callers must ask fits() before adding.
  assert(!packet.empty() && fits(packet.size()));
  put_u16(out_, static_cast<uint16_t>(packet.size()));
  out_.insert(out_.end(), packet.begin(), packet.end());
  // Counts bytes, length fields included, while packets_ counts packets.
  records_ += BATCH_RECORD_HEADER + packet.size();
  ++packets_;
}

void BatchWriter::finish() {
  if (packets_ == 0) {
    // Without packets, the header and id are taken back and `out` is as it was before the
    // constructor.
    out_.resize(start_);
    return;
  }
  // Covers the id as well as the records: one packet of 3 bytes gives 32 + 2 + 3 = 37.
  const size_t len = out_.size() - start_ - FRAME_HEADER_SIZE;
  for (int i = 0; i < 4; ++i) out_[start_ + 1 + static_cast<size_t>(i)] = static_cast<uint8_t>(len >> (24 - 8 * i));
}

// Builds context, a zero byte, a 16-bit authority length, the authority in lower case, then the
// nonce. The length fixes where the authority ends, so its bytes cannot be taken for nonce bytes.
// Authority "AB" becomes 00 02 61 62 after the zero byte, the same as "ab", so case does not break
// a login.
std::vector<uint8_t> login_message(const Challenge& challenge, std::string_view authority) {
  authority = authority.substr(0, MAX_AUTHORITY_SIZE);
  std::vector<uint8_t> m(LOGIN_CONTEXT.begin(), LOGIN_CONTEXT.end());
  m.push_back(0);
  put_u16(m, static_cast<uint16_t>(authority.size()));
  for (char c : authority) {
    m.push_back(static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  m.insert(m.end(), challenge.nonce.begin(), challenge.nonce.end());
  return m;
}

Login sign_login(const std::array<uint8_t, 32>& secret_seed, const Challenge& challenge, std::string_view authority) {
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  // Derives both keys from the seed, so the id sent is the one the signature verifies against.
  crypto_sign_seed_keypair(pk.data(), sk.data(), secret_seed.data());
  Login login;
  login.id.bytes = pk;
  auto m = login_message(challenge, authority);
  crypto_sign_detached(login.signature.data(), nullptr, m.data(), m.size(), sk.data());
  // sodium_memzero is not optimised away, as a plain memset of a dying array may be.
  sodium_memzero(sk.data(), sk.size());
  return login;
}

bool verify_login(const Login& login, const Challenge& challenge, std::string_view authority) {
  // login_message cuts a long authority, so two that differ only past the limit would give the
  // same signed bytes; such a one is refused here instead.
  if (authority.size() > MAX_AUTHORITY_SIZE) return false;
  auto m = login_message(challenge, authority);
  // libsodium returns 0 for a valid signature. Success shows that the peer holds the key of
  // login.id, not that this id is allowed in.
  return crypto_sign_verify_detached(login.signature.data(), m.data(), m.size(), login.id.bytes.data()) == 0;
}

// `header` must point at a complete frame header. The length field could claim almost 4 GiB, so it
// is held to the limit before anyone relies on it.
Result<uint32_t> FrameReader::payload_length(const uint8_t* header) {
  uint32_t len = get_u32(header + 1);
  if (len > MAX_FRAME_PAYLOAD) {
    return Error(fmt::format("{} frame too large: {} bytes, at most {}", frame_name(header[0]), len, MAX_FRAME_PAYLOAD));
  }
  return len;
}

Status FrameReader::finish() const {
  // Bytes still held here belong to a frame that was not completed; none means the link ended on a
  // frame boundary.
  if (partial_.empty()) return {};
  return Error(fmt::format("truncated frame: the link ended {} bytes into a frame", partial_.size()));
}

}  // namespace quorvels::relayproto
