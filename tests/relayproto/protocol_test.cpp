/*
 * Checks the relay's wire format and its login signature against fixed byte layouts, exact error
 * texts and hand-built bad input. Sample frames are encoded, cut into pieces and fed to a
 * FrameReader, whose handler passes each type and payload to decode_frame; the results are
 * compared in encoded form. Batches are built both by hand, to hold records that do not add up,
 * and through a BatchWriter, where fits() is asked before add() and finish() comes before the
 * bytes are read. The login tests sign a challenge for one relay authority, then change one input
 * at a time and expect verification to fail.
 */
#include "relayproto/protocol.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace quorvels::relayproto {
namespace {

EndpointId id_of(uint8_t fill) {
  EndpointId id;
  id.bytes.fill(fill);
  return id;
}

// Six bytes long, and sizes below depend on that: with a 32-byte id in front it makes a payload of
// 38, and as a batch record, with its two length bytes, one of 40.
const std::vector<uint8_t> PACKET = {0xC0, 1, 2, 3, 4, 5};
// The largest packet a frame can carry: with the 32-byte id its payload is exactly 65536 bytes,
// which the layout test sees as the length 0, 1, 0, 0.
const std::vector<uint8_t> BIG_PACKET(MAX_PACKET_SIZE, 0x5A);

// The records of a batch of `packets`, as a BatchWriter lays them out.
std::vector<uint8_t> records_of(const std::vector<std::vector<uint8_t>>& packets) {
  std::vector<uint8_t> out;
  for (const auto& p : packets) {
    // Each record is a two-byte big-endian length, then the packet. A packet of 1452 bytes gets
    // 0x05 0xAC, since 5 * 256 + 172 = 1452. The casts keep only 16 bits, so a packet must stay
    // below 65536 bytes.
    out.push_back(static_cast<uint8_t>(p.size() >> 8));
    out.push_back(static_cast<uint8_t>(p.size()));
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Built from PACKET during static initialisation, which follows the order of definition within a
// source file; this line must stay below PACKET.
const std::vector<uint8_t> ONE_RECORD = records_of({PACKET});
// Lengths 6, 1 and 1452 give records of 8, 3 and 1454 bytes, 1465 in all. The one-byte packet is
// the smallest a record may hold.
const std::vector<uint8_t> THREE_RECORDS = records_of({PACKET, {0x40}, std::vector<uint8_t>(1452, 0x33)});

// Covers the edges as well as the plain cases: an empty goodbye, a packet of the largest size, all
// feature bits set, and a type number with no frame of its own. The packet bytes live in
// namespace-scope constants, so they outlast the returned frames even where a frame only refers to
// them.
std::vector<Frame> sample_frames() {
  Challenge challenge;
  for (size_t i = 0; i < challenge.nonce.size(); ++i) challenge.nonce[i] = static_cast<uint8_t>(i);
  Login login{id_of(7), {}};
  login.signature.fill(9);
  return {
      challenge,
      login,
      ServerInfo{3478, 60},
      SendPacket{id_of(1), PACKET},
      RecvPacket{id_of(2), PACKET},
      SendPacket{id_of(3), BIG_PACKET},
      Ping{{1, 2, 3, 4, 5, 6, 7, 8}},
      Pong{{8, 7, 6, 5, 4, 3, 2, 1}},
      PeerGone{id_of(4), PeerGoneReason::not_connected},
      PeerGone{id_of(5), PeerGoneReason::disconnected},
      Goodbye{"replaced by a newer link"},
      Goodbye{""},
      Features{FEATURE_PACKET_BATCHES},
      Features{0xFFFFFFFF},
      SendPackets{id_of(6), ONE_RECORD},
      SendPackets{id_of(7), THREE_RECORDS},
      RecvPackets{id_of(8), THREE_RECORDS},
      UnknownFrame{200},
  };
}

// Feeds `bytes` in pieces of `step` bytes and collects the decoded frames
// (each re-encoded, because the decoded views die with the reader's call).
std::vector<std::vector<uint8_t>> read_all(const std::vector<uint8_t>& bytes, size_t step, Status* status) {
  // One reader serves the whole input, so a frame cut between two pieces has to be carried over
  // from one feed() to the next. A step of 0 would never advance the loop.
  FrameReader reader;
  std::vector<std::vector<uint8_t>> out;
  for (size_t pos = 0; pos < bytes.size(); pos += step) {
    // The last piece is shorter when the size is no multiple of the step: 13 bytes in steps of 5
    // go in as 5, 5 and 3.
    size_t n = std::min(step, bytes.size() - pos);
    *status = reader.feed(std::span(bytes).subspan(pos, n), [&](uint8_t type, std::span<const uint8_t> payload) -> Status {
      // A payload that does not decode makes the handler return its error, which feed() then hands
      // back, so one status covers both framing and decoding.
      QR_TRY(Frame f, decode_frame(type, payload));
      out.push_back(encode_frame(f));
      return {};
    });
    // Returning here keeps the error from feed(); going on would overwrite it with the result of
    // finish(). The frames collected so far are still returned.
    if (!status->ok()) return out;
  }
  *status = reader.finish();
  return out;
}

TEST(RelayProtocol, every_frame_survives_a_round_trip) {
  for (const Frame& f : sample_frames()) {
    auto bytes = encode_frame(f);
    ASSERT_GE(bytes.size(), FRAME_HEADER_SIZE);
    // The decoder takes the type and the payload separately, so the five header bytes, one of type
    // and four of length, are stepped over. The assertion above keeps subspan() within the buffer.
    auto decoded = decode_frame(bytes[0], std::span(bytes).subspan(FRAME_HEADER_SIZE));
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(*decoded, f) << "frame index " << f.index();
  }
}

TEST(RelayProtocol, wire_layout_is_type_then_big_endian_length) {
  struct Case {
    Frame frame;
    std::vector<uint8_t> head;
  };
  // The length counts the payload alone, without the header. Worked values: server info is a
  // two-byte port (3478 is 0x0D96) and a four-byte number, 6 in all; peer gone is an id and a
  // reason byte, 33; a batch of one record is 32 + 2 + 6 = 40.
  const Case cases[] = {
      {Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, {6, 0, 0, 0, 8, 1, 2, 3, 4, 5, 6, 7, 8}},
      {ServerInfo{0x0D96, 60}, {3, 0, 0, 0, 6, 0x0D, 0x96, 0, 0, 0, 60}},
      {PeerGone{id_of(0xAB), PeerGoneReason::not_connected}, {8, 0, 0, 0, 33, 0xAB}},
      {SendPacket{id_of(0xCD), PACKET}, {4, 0, 0, 0, 38, 0xCD}},
      {SendPacket{id_of(0xCD), BIG_PACKET}, {4, 0, 1, 0, 0, 0xCD}},
      {Goodbye{"bye"}, {9, 0, 0, 0, 3, 'b', 'y', 'e'}},
      {Features{FEATURE_PACKET_BATCHES}, {10, 0, 0, 0, 4, 0, 0, 0, 1}},
      {SendPackets{id_of(0xCD), ONE_RECORD}, {11, 0, 0, 0, 40, 0xCD}},
      {RecvPackets{id_of(0xEF), ONE_RECORD}, {12, 0, 0, 0, 40, 0xEF}},
  };
  for (const auto& c : cases) {
    auto bytes = encode_frame(c.frame);
    ASSERT_GE(bytes.size(), c.head.size());
    // Only the start of the frame is compared. Rows that carry an id stop after its first byte,
    // which is enough to show that the id comes directly after the length.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(c.head.size())), c.head);
  }
}

// The encoder shortens where the decoder refuses: the next test shows a goodbye payload of 513
// bytes turned down, so an uncut reason of 2000 characters would produce a frame the other side
// rejects.
TEST(RelayProtocol, goodbye_reason_is_cut_to_the_limit) {
  auto bytes = encode_frame(Goodbye{std::string(2000, 'x')});
  EXPECT_EQ(bytes.size(), FRAME_HEADER_SIZE + MAX_GOODBYE_REASON);
}

TEST(RelayProtocol, payloads_of_the_wrong_size_are_refused) {
  struct Case {
    FrameType type;
    size_t size;
    const char* message;
  };
  // Sizes sit next to the limits. 32 bytes are an id without a packet, and 34 are an id and a
  // record length with no packet byte after it. A payload of 65537 bytes gets the general "too
  // large" message instead of a "malformed" one.
  const Case cases[] = {
      {FrameType::challenge, 31, "malformed challenge frame: payload of 31 bytes, expected 32"},
      {FrameType::challenge, 33, "malformed challenge frame: payload of 33 bytes, expected 32"},
      {FrameType::login, 0, "malformed login frame: payload of 0 bytes, expected 96"},
      {FrameType::login, 95, "malformed login frame: payload of 95 bytes, expected 96"},
      {FrameType::server_info, 7, "malformed server info frame: payload of 7 bytes, expected 6"},
      {FrameType::send_packet, 32, "malformed send packet frame: payload of 32 bytes, expected an id and at least one packet byte"},
      {FrameType::send_packet, 3, "malformed send packet frame: payload of 3 bytes, expected an id and at least one packet byte"},
      {FrameType::recv_packet, 0, "malformed receive packet frame: payload of 0 bytes, expected an id and at least one packet byte"},
      {FrameType::ping, 7, "malformed ping frame: payload of 7 bytes, expected 8"},
      {FrameType::pong, 16, "malformed pong frame: payload of 16 bytes, expected 8"},
      {FrameType::peer_gone, 32, "malformed peer gone frame: payload of 32 bytes, expected 33"},
      {FrameType::goodbye, 513, "malformed goodbye frame: payload of 513 bytes, expected at most 512"},
      {FrameType::send_packet, MAX_FRAME_PAYLOAD + 1, "send packet frame too large: 65537 bytes"},
      {FrameType::features, 3, "malformed features frame: payload of 3 bytes, expected 4"},
      {FrameType::features, 8, "malformed features frame: payload of 8 bytes, expected 4"},
      {FrameType::send_packets, 34, "malformed send packets frame: payload of 34 bytes, expected an id and at least one packet"},
      {FrameType::recv_packets, 0, "malformed receive packets frame: payload of 0 bytes, expected an id and at least one packet"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> payload(c.size, 0x11);
    auto r = decode_frame(static_cast<uint8_t>(c.type), payload);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RelayProtocol, a_batch_whose_records_do_not_add_up_is_refused) {
  struct Case {
    std::vector<uint8_t> records;
    const char* message;
  };
  // The record says 6 bytes, but after the pop only 5 are left.
  std::vector<uint8_t> runs_past = records_of({PACKET});
  runs_past.pop_back();
  // One stray byte follows a complete record. It is half of the next length, so the error counts
  // it as packet 1.
  std::vector<uint8_t> cut_length = records_of({PACKET});
  cut_length.push_back(0);
  // The second record has length 0 with a byte after it, so the refusal comes from the zero length
  // and not from the data running out.
  std::vector<uint8_t> empty_second = records_of({PACKET});
  empty_second.insert(empty_second.end(), {0, 0, 0x40});
  const Case cases[] = {
      {{0, 0, 0x40}, "malformed send packets frame: packet 0 is empty"},
      {empty_second, "malformed send packets frame: packet 1 is empty"},
      {runs_past, "malformed send packets frame: packet 0 of 6 bytes runs past the frame's end"},
      {cut_length, "malformed send packets frame: packet 1 has a cut length"},
      {{0xFF, 0xFF, 1, 2, 3}, "malformed send packets frame: packet 0 of 65535 bytes runs past the frame's end"},
  };
  for (const auto& c : cases) {
    // Stands for the destination id. The records start only after these 32 bytes, and packet
    // numbers in the messages count from 0 at that point.
    std::vector<uint8_t> payload(32, 0x11);
    payload.insert(payload.end(), c.records.begin(), c.records.end());
    auto r = decode_frame(static_cast<uint8_t>(FrameType::send_packets), payload);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RelayProtocol, a_batch_carries_its_packets_in_order_up_to_a_full_frame) {
  // Writes packets of 1 to 1500 bytes until the frame is full, reads the
  // frame back, and expects every packet, in order, and a frame that could
  // have taken no further packet of the next size.
  std::vector<uint8_t> out = {0xAA};  // what was there before stays
  BatchWriter batch(out, FrameType::send_packets, id_of(3));
  std::vector<std::vector<uint8_t>> sent;
  for (size_t i = 0;; ++i) {
    // Sizes run 1, 98, 195 and so on, wrapping at 1500: for i = 16, 1552 % 1500 is 52, so the
    // packet has 53 bytes. Each packet is filled with its own index, so a swapped or lost one
    // shows up in the comparison.
    std::vector<uint8_t> p(1 + (i * 97) % 1500, static_cast<uint8_t>(i));
    // The only way out of the loop. It has to be asked before add(), because the packet that no
    // longer fits must leave the batch as it was.
    if (!batch.fits(p.size())) break;
    batch.add(p);
    sent.push_back(std::move(p));
  }
  batch.finish();
  EXPECT_EQ(batch.packets(), sent.size());
  ASSERT_EQ(out[0], 0xAA);
  Status status;
  // Skips the 0xAA byte that stood in the buffer before the batch; the frame starts right behind
  // it.
  auto frames = read_all(std::vector<uint8_t>(out.begin() + 1, out.end()), 4096, &status);
  ASSERT_TRUE(status.ok()) << status.error().message();
  ASSERT_EQ(frames.size(), 1u);
  // The refused packet had at most 1500 bytes plus 2 for its length, so the payload already held
  // more than 65536 - 1502 = 64034 bytes. With the 5 header bytes the frame has at least 64040,
  // above the 64036 asked for here.
  EXPECT_GT(frames[0].size(), MAX_FRAME_PAYLOAD - 1500);
  auto decoded = decode_frame(frames[0][0], std::span(frames[0]).subspan(FRAME_HEADER_SIZE));
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  // Gives null when the decoded frame is of another kind, so a wrong type fails the assertion
  // below instead of throwing. The records are read while frames[0], whose bytes were decoded, is
  // still alive.
  const auto* got = std::get_if<SendPackets>(&*decoded);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->dst, id_of(3));
  std::vector<std::vector<uint8_t>> received;
  for_each_packet(got->records, [&](std::span<const uint8_t> p) { received.emplace_back(p.begin(), p.end()); });
  EXPECT_EQ(received, sent);
}

// A batch frame must hold at least one packet, or the decoder refuses it. With no add() the buffer
// therefore has to end up byte for byte as it began, with no lone header or id at its end.
TEST(RelayProtocol, a_batch_without_packets_leaves_nothing_behind) {
  std::vector<uint8_t> out = {1, 2, 3};
  BatchWriter batch(out, FrameType::recv_packets, id_of(9));
  batch.finish();
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(RelayProtocol, reader_yields_the_same_frames_however_the_bytes_are_cut) {
  std::vector<uint8_t> stream;
  std::vector<std::vector<uint8_t>> expected;
  for (const Frame& f : sample_frames()) {
    // read_all returns encoded frames, so the expected ones are kept encoded too, each by itself,
    // while append_frame puts the same frames end to end in the stream.
    expected.push_back(encode_frame(f));
    append_frame(stream, f);
  }
  // Steps below 5 cut inside the header, 5 is exactly a header, and 37 is a header and an id. The
  // large steps hand over several frames in one call, and the last one gives the whole stream at
  // once.
  for (size_t step : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{7}, size_t{37}, size_t{1000},
                      size_t{65536}, stream.size()}) {
    Status status;
    auto got = read_all(stream, step, &status);
    ASSERT_TRUE(status.ok()) << "step " << step << ": " << status.error().message();
    EXPECT_EQ(got, expected) << "step " << step;
  }
}

TEST(RelayProtocol, reader_refuses_an_oversize_length_before_its_payload_arrives) {
  struct Case {
    uint32_t length;
    bool ok;
  };
  // The limit itself is accepted, and the reader then waits for the payload. The largest value
  // also catches 32-bit arithmetic: 0xFFFFFFFF plus a header of 5 would wrap to 4 and look small.
  const Case cases[] = {
      {MAX_FRAME_PAYLOAD, true},
      {MAX_FRAME_PAYLOAD + 1, false},
      {0x7FFFFFFF, false},
      {0xFFFFFFFF, false},
  };
  for (const auto& c : cases) {
    // The header alone, in two pieces, and once after a complete frame.
    std::vector<uint8_t> header = {static_cast<uint8_t>(FrameType::send_packet), static_cast<uint8_t>(c.length >> 24),
                                   static_cast<uint8_t>(c.length >> 16), static_cast<uint8_t>(c.length >> 8),
                                   static_cast<uint8_t>(c.length)};
    // With a split of 3, the type and the upper two length bytes arrive along with the ping. Even
    // for 0xFFFFFFFF that first call has to succeed, since a length is judged only once all four
    // of its bytes are there.
    for (size_t split : {size_t{0}, size_t{3}}) {
      FrameReader reader;
      int frames = 0;
      auto count = [&](uint8_t, std::span<const uint8_t>) -> Status {
        ++frames;
        return {};
      };
      std::vector<uint8_t> first = encode_frame(Ping{});
      first.insert(first.end(), header.begin(), header.begin() + static_cast<ptrdiff_t>(split));
      Status s1 = reader.feed(first, count);
      ASSERT_TRUE(s1.ok());
      Status s2 = reader.feed(std::span(header).subspan(split), count);
      EXPECT_EQ(s2.ok(), c.ok) << "length " << c.length;
      if (!c.ok) {
        EXPECT_NE(s2.error().message().find("send packet frame too large"), std::string::npos);
      }
      // The ping is counted in every case; the header without a payload adds no frame, whether its
      // length was accepted or refused.
      EXPECT_EQ(frames, 1);
    }
  }
}

TEST(RelayProtocol, truncated_frames_yield_nothing_and_fail_at_the_end) {
  auto whole = encode_frame(SendPacket{id_of(1), PACKET});
  // The whole frame has 5 + 32 + 6 = 43 bytes, so the cuts run from 1 to 42. Cuts below 5 end
  // inside the header, the others at its end or in the payload. A cut of 0 is left out because a
  // reader between frames is idle and finishes without an error.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    FrameReader reader;
    int frames = 0;
    Status s = reader.feed(std::span(whole).first(cut), [&](uint8_t, std::span<const uint8_t>) -> Status {
      ++frames;
      return {};
    });
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(frames, 0) << "cut " << cut;
    EXPECT_FALSE(reader.idle());
    Status end = reader.finish();
    ASSERT_FALSE(end.ok()) << "cut " << cut;
    // The count includes the header: a cut of 6 reports 6 bytes, though only one of them is
    // payload.
    EXPECT_EQ(end.error().message(), "truncated frame: the link ended " + std::to_string(cut) + " bytes into a frame");
  }
}

TEST(RelayProtocol, reader_holds_no_memory_between_frames) {
  FrameReader reader;
  auto bytes = encode_frame(RecvPacket{id_of(1), BIG_PACKET});
  auto ignore = [](uint8_t, std::span<const uint8_t>) -> Status { return {}; };
  // The frame has 65541 bytes, so 1000 of them leave the reader in the middle of a payload. Being
  // idle again after the rest is what allows finish() to succeed.
  ASSERT_TRUE(reader.feed(std::span(bytes).first(1000), ignore).ok());
  EXPECT_FALSE(reader.idle());
  ASSERT_TRUE(reader.feed(std::span(bytes).subspan(1000), ignore).ok());
  EXPECT_TRUE(reader.idle());
  EXPECT_TRUE(reader.finish().ok());
}

TEST(RelayProtocol, a_failing_frame_handler_stops_the_reader) {
  std::vector<uint8_t> stream = encode_frame(Ping{});
  append_frame(stream, Pong{});
  FrameReader reader;
  int frames = 0;
  // Both frames are in this one call. The count of 1 below shows that the pong is not delivered
  // after the ping's handler fails, and the handler's own error text comes back from feed().
  Status s = reader.feed(stream, [&](uint8_t, std::span<const uint8_t>) -> Status {
    ++frames;
    return Error("stop here");
  });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "stop here");
  EXPECT_EQ(frames, 1);
}

class RelayLogin : public ::testing::Test {
 protected:
  // libsodium has to be initialised before its other functions are used. It returns 0 the first
  // time and 1 when that was already done, as happens for the second test in a process; only a
  // negative value is a failure.
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }
  // A fixed seed always yields the same Ed25519 key pair, so the expected public key can be
  // derived again with public_key_of().
  static std::array<uint8_t, 32> seed(uint8_t fill) {
    std::array<uint8_t, 32> s;
    s.fill(fill);
    return s;
  }
  static Challenge challenge(uint8_t fill) {
    Challenge c;
    c.nonce.fill(fill);
    return c;
  }
};

TEST_F(RelayLogin, proves_the_key_that_signed_and_nothing_else) {
  const std::string relay = "relay.example.net:3340";
  const Login good = sign_login(seed(1), challenge(0xAA), relay);
  EXPECT_EQ(good.id, public_key_of(seed(1)));
  EXPECT_TRUE(verify_login(good, challenge(0xAA), relay));
  // Host names are compared without regard to case.
  EXPECT_TRUE(verify_login(good, challenge(0xAA), "Relay.Example.NET:3340"));

  struct Case {
    const char* what;
    Login login;
    Challenge challenge;
    // Rows that leave the authority out get the one that was signed, so they can fail only through
    // their login or challenge.
    std::string authority = "relay.example.net:3340";
  };
  // Each altered login starts as a copy of the good one and differs in a single field, which ties
  // a failure to that field.
  Login flipped = good;
  flipped.signature[10] ^= 1;
  Login other_id = good;
  other_id.id = public_key_of(seed(2));
  Login zero_id = good;
  zero_id.id = EndpointId{};
  Login zero_sig = good;
  zero_sig.signature.fill(0);
  // The port rows check that the whole authority counts: 33400 begins with the signed 3340 and
  // must still be refused.
  const Case cases[] = {
      {"another challenge (replay)", good, challenge(0xAB)},
      {"a flipped signature bit", flipped, challenge(0xAA)},
      {"another id claimed", other_id, challenge(0xAA)},
      {"the all-zero id", zero_id, challenge(0xAA)},
      {"an all-zero signature", zero_sig, challenge(0xAA)},
      {"signed for another relay", good, challenge(0xAA), "relay.evil.example:3340"},
      {"signed for another port", good, challenge(0xAA), "relay.example.net:3341"},
      {"signed for the host without its port", good, challenge(0xAA), "relay.example.net"},
      {"no authority", good, challenge(0xAA), ""},
      {"an authority with the signed one as its prefix", good, challenge(0xAA), "relay.example.net:33400"},
      {"an oversize authority", good, challenge(0xAA), relay + std::string(MAX_AUTHORITY_SIZE, 'x')},
  };
  for (const auto& c : cases) EXPECT_FALSE(verify_login(c.login, c.challenge, c.authority)) << c.what;
}

TEST_F(RelayLogin, signature_is_bound_to_the_context_string) {
  // A signature over the bare challenge, as another protocol might ask for,
  // does not log in.
  auto sk = seed(3);
  std::array<uint8_t, 32> pk;
  std::array<uint8_t, 64> full;
  // libsodium signs with a 64-byte secret key, not with the 32-byte seed, so the seed is expanded
  // first. The public half becomes the claimed id: key and signature belong together, and only the
  // signed message is wrong.
  crypto_sign_seed_keypair(pk.data(), full.data(), sk.data());
  Challenge c = challenge(0x42);
  Login bare{EndpointId{pk}, {}};
  crypto_sign_detached(bare.signature.data(), nullptr, c.nonce.data(), c.nonce.size(), full.data());
  EXPECT_FALSE(verify_login(bare, c, "relay.example.net"));
  auto m = login_message(c, "Relay.Example.NET");
  EXPECT_EQ(std::string(m.begin(), m.begin() + static_cast<ptrdiff_t>(LOGIN_CONTEXT.size())), LOGIN_CONTEXT);
  // Context, a zero byte, the authority's length and lower-case bytes, the challenge.
  std::string authority = "relay.example.net";
  // For this name of 17 bytes and a 32-byte challenge, the message is the context plus 1 + 2 + 17
  // + 32 = 52 bytes. The explicit length fixes where the authority ends and the challenge starts.
  ASSERT_EQ(m.size(), LOGIN_CONTEXT.size() + 1 + 2 + authority.size() + CHALLENGE_SIZE);
  size_t at = LOGIN_CONTEXT.size();
  EXPECT_EQ(m[at], 0);
  // The length is big-endian, here 0 and 17.
  EXPECT_EQ((m[at + 1] << 8) | m[at + 2], static_cast<int>(authority.size()));
  EXPECT_EQ(std::string(m.begin() + static_cast<ptrdiff_t>(at + 3),
                        m.begin() + static_cast<ptrdiff_t>(at + 3 + authority.size())),
            authority);
}

}  // namespace
}  // namespace quorvels::relayproto
