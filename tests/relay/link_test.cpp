// The real quorvels-relay binary with real clients: packets between two
// endpoints, notices, replacement, bad clients, slow clients, idle links.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include <functional>

#include "support/fake_clock.hpp"
#include "support/relay_process.hpp"

namespace quorvels::test_support {
namespace {

// Gives each test a relay process of its own, so that the tests can compare its counters with
// exact numbers.
class RelayLink : public ::testing::Test {
 protected:
  void SetUp() override {
    // sodium_init returns 1 when the library is already set up, as it is from the second test on
    // in one process; only a negative result is a failure.
    ASSERT_GE(sodium_init(), 0);
    relay_ = std::make_unique<RelayProcess>();
  }

  // Sends `text` from `from` to `to` and checks that exactly it arrives,
  // vouched as coming from `from`.
  void expect_delivered(overlay::RelayClient& from, overlay::RelayClient& to, const std::string& text) {
    ASSERT_TRUE(from.send(to.id(), bytes_of(text)));
    // Waiting for the packet runs io_, which also lets the sender's writer put the queued packet
    // on the wire. The next packet to arrive has to be this one, so a stray packet left over from
    // earlier fails the check.
    overlay::RelayedPacket p = next_packet(io_, to);
    EXPECT_EQ(p.src, from.id()) << text;
    EXPECT_EQ(std::string(p.data.begin(), p.data.end()), text);
  }

  // Drives the clients on the test's own thread: nothing of theirs moves unless a test runs it.
  // Clients are locals of the test body, so they are destroyed before it.
  asio::io_context io_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(RelayLink, ready_line_names_the_url_and_stun_address) {
  EXPECT_EQ(relay_->ready_line(),
            "quorvels-relay ready url=" + relay_->url() + " stun=127.0.0.1:" + std::to_string(relay_->port()));
  EXPECT_EQ(relay_->url(), "http://127.0.0.1:" + std::to_string(relay_->port()) + "/");
}

TEST_F(RelayLink, two_endpoints_exchange_packets_of_every_size) {
  auto a = connect_client(io_, *relay_, 1);
  auto b = connect_client(io_, *relay_, 2);
  EXPECT_EQ(a->id(), id_of(1));
  EXPECT_EQ(a->server_info().stun_port, relay_->port());
  EXPECT_EQ(a->server_info().keepalive_seconds, 60u);

  // From the smallest packet the protocol carries to the largest; one byte less or more is refused
  // at the end of this test.
  const size_t sizes[] = {1, 2, 1200, 1452, 9000, relayproto::MAX_PACKET_SIZE};
  uint64_t bytes = 0;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    std::vector<uint8_t> packet(sizes[i]);
    // The pattern depends on both the packet and the offset, so swapped packets or shifted bytes
    // show up: packet 2 starts with 2, 9, 16, while packet 3 starts with 3, 10, 17.
    for (size_t k = 0; k < packet.size(); ++k) packet[k] = static_cast<uint8_t>(k * 7 + i);
    ASSERT_TRUE(a->send(b->id(), packet));
    bytes += packet.size();
  }
  // All the packets were sent before the first is read, so this loop also checks that the relay
  // keeps their order.
  for (size_t i = 0; i < std::size(sizes); ++i) {
    overlay::RelayedPacket p = next_packet(io_, *b);
    EXPECT_EQ(p.src, a->id());
    ASSERT_EQ(p.data.size(), sizes[i]);
    for (size_t k = 0; k < p.data.size(); ++k) {
      if (p.data[k] != static_cast<uint8_t>(k * 7 + i)) FAIL() << "packet " << i << " differs at byte " << k;
    }
  }
  expect_delivered(*b, *a, "and back");

  EXPECT_EQ(relay_->metric("quorvels_relay_clients"), 2);
  // The extra packet, and the 8 bytes added below, are the "and back" reply.
  EXPECT_EQ(relay_->metric("quorvels_relay_packets_relayed_total"), std::size(sizes) + 1);
  EXPECT_EQ(relay_->metric("quorvels_relay_bytes_relayed_total"), bytes + 8);

  // Packets the protocol cannot carry are refused at the sender.
  EXPECT_FALSE(a->send(b->id(), std::vector<uint8_t>{}));
  EXPECT_FALSE(a->send(b->id(), std::vector<uint8_t>(relayproto::MAX_PACKET_SIZE + 1)));
}

TEST_F(RelayLink, a_batch_reaches_a_peer_that_takes_single_packets_one_packet_at_a_time) {
  // The sender announces batches and sends one, then a single packet; the
  // receiver, which announced nothing, gets each packet in order, from the
  // sender's proved id, and the relay counts each.
  auto b = connect_client(io_, *relay_, 2);
  RawLink sender(*relay_);
  sender.log_in(7);
  sender.write(relayproto::encode_frame(relayproto::Features{relayproto::FEATURE_PACKET_BATCHES}));
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> f;
  relayproto::BatchWriter batch(f, relayproto::FrameType::send_packets, b->id());
  for (size_t size : {1u, 1200u, 1452u, 17u}) {
    packets.emplace_back(size, static_cast<uint8_t>(size));
    batch.add(packets.back());
  }
  batch.finish();
  // A single packet behind the batch: it must come last.
  packets.push_back(bytes_of("after the batch"));
  relayproto::append_frame(f, relayproto::SendPacket{b->id(), packets.back()});
  sender.write(f);
  for (const auto& want : packets) {
    overlay::RelayedPacket p = next_packet(io_, *b);
    EXPECT_EQ(p.src, id_of(7));
    EXPECT_EQ(p.data, want);
  }
  EXPECT_EQ(relay_->metric("quorvels_relay_packets_relayed_total"), packets.size());
}

TEST_F(RelayLink, a_batch_reaches_a_peer_that_takes_batches_whole_from_the_senders_proved_id) {
  RawLink receiver(*relay_);
  relayproto::Features relay_takes;
  receiver.log_in(8, &relay_takes);
  EXPECT_TRUE(relay_takes.bits & relayproto::FEATURE_PACKET_BATCHES);
  ASSERT_TRUE(receiver.announce_batches()) << "the relay did not answer the ping behind the features";

  RawLink sender(*relay_);
  sender.log_in(7);
  std::vector<uint8_t> f;
  relayproto::BatchWriter batch(f, relayproto::FrameType::send_packets, id_of(8));
  for (size_t size : {1452u, 1452u, 300u}) batch.add(std::vector<uint8_t>(size, static_cast<uint8_t>(size)));
  batch.finish();
  sender.write(f);
  auto got = receiver.read_frame();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->first, static_cast<uint8_t>(relayproto::FrameType::recv_packets))
      << "got a " << relayproto::frame_name(got->first) << " frame";
  // The same records behind the sender's id: nothing else changed.
  const std::vector<uint8_t> sent_records(f.begin() + relayproto::FRAME_HEADER_SIZE + 32, f.end());
  auto frame = relayproto::decode_frame(got->first, got->second);
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  const auto& packets = std::get<relayproto::RecvPackets>(*frame);
  EXPECT_EQ(packets.src, id_of(7));
  EXPECT_EQ(std::vector<uint8_t>(packets.records.begin(), packets.records.end()), sent_records);
  EXPECT_EQ(relay_->metric("quorvels_relay_packets_relayed_total"), 3);
}

TEST_F(RelayLink, a_client_sends_its_bursts_as_batches_and_reads_batches_packet_by_packet) {
  auto a = connect_client(io_, *relay_, 1);
  auto b = connect_client(io_, *relay_, 2);
  // Each has read the relay's features once it has read anything.
  expect_delivered(*b, *a, "to a");
  expect_delivered(*a, *b, "to b");
  EXPECT_TRUE(a->relay_takes_batches());

  // a's burst reaches a reader of raw frames, which takes batches, as one
  // batch: the relay passes on a batch whole, and only a batch.
  RawLink raw(*relay_);
  const EndpointId raw_id = raw.log_in(8);
  ASSERT_TRUE(raw.announce_batches()) << "the relay did not answer the ping behind the features";
  std::vector<uint8_t> burst(5 * 1200 + 300);
  for (size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<uint8_t>(i * 13);
  ASSERT_TRUE(a->send_burst(raw_id, burst.data(), burst.size(), 1200));
  expect_delivered(*a, *b, "behind the burst");  // runs a's writer
  auto got = raw.read_frame();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->first, static_cast<uint8_t>(relayproto::FrameType::recv_packets))
      << "got a " << relayproto::frame_name(got->first) << " frame";
  auto frame = relayproto::decode_frame(got->first, got->second);
  ASSERT_TRUE(frame.ok()) << frame.error().message();
  std::vector<uint8_t> joined;
  size_t count = 0;
  relayproto::for_each_packet(std::get<relayproto::RecvPackets>(*frame).records, [&](std::span<const uint8_t> p) {
    EXPECT_EQ(p.size(), count < 5 ? 1200u : 300u);
    joined.insert(joined.end(), p.begin(), p.end());
    ++count;
  });
  EXPECT_EQ(count, 6u);
  EXPECT_EQ(joined, burst);

  // A batch for b comes out of b's receive as its packets, in order.
  std::vector<uint8_t> f;
  relayproto::BatchWriter batch(f, relayproto::FrameType::send_packets, b->id());
  std::vector<std::string> texts = {"one", "two", "three"};
  for (const auto& t : texts) batch.add(bytes_of(t));
  batch.finish();
  texts.push_back("single, behind the batch");
  relayproto::append_frame(f, relayproto::SendPacket{b->id(), bytes_of(texts.back())});
  raw.write(f);
  for (const auto& t : texts) {
    overlay::RelayedPacket p = next_packet(io_, *b);
    EXPECT_EQ(p.src, raw_id);
    EXPECT_EQ(std::string(p.data.begin(), p.data.end()), t);
  }
}

TEST_F(RelayLink, senders_hear_when_a_peer_is_absent_or_leaves) {
  auto a = connect_client(io_, *relay_, 1);
  auto b = connect_client(io_, *relay_, 2);
  const EndpointId absent = id_of(99);
  ASSERT_TRUE(a->send(absent, bytes_of("one")));
  ASSERT_TRUE(a->send(absent, bytes_of("two")));
  // This packet follows the two for the absent id on the same link, so once b has it the relay has
  // dealt with those. It also makes a a sender to b, which the notice at the end depends on.
  expect_delivered(*a, *b, "to b");
  ASSERT_TRUE(b->send(a->id(), bytes_of("to a")));
  // The two packets to the absent id gave one notice, which comes before
  // b's packet.
  auto ev = run(io_, a->receive());
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  auto* gone = std::get_if<overlay::RelayPeerGone>(&*ev);
  ASSERT_NE(gone, nullptr) << "expected the peer-gone notice";
  EXPECT_EQ(gone->id, absent);
  EXPECT_EQ(gone->reason, relayproto::PeerGoneReason::not_connected);
  overlay::RelayedPacket p = next_packet(io_, *a);
  EXPECT_EQ(p.src, b->id());
  EXPECT_EQ(p.data, bytes_of("to a"));
  // Both packets count as dropped although they caused a single notice.
  EXPECT_EQ(relay_->metric("quorvels_relay_packets_dropped_total{reason=\"no_peer\"}"), 2);

  // a has sent to b: when b leaves, a is told.
  b->close();
  auto left = run(io_, a->receive());
  ASSERT_TRUE(left.ok()) << left.error().message();
  auto* notice = std::get_if<overlay::RelayPeerGone>(&*left);
  ASSERT_NE(notice, nullptr);
  EXPECT_EQ(notice->id, id_of(2));
  // The reason tells a peer that was there and left from one that was not connected when the
  // packet came, as for the absent id above.
  EXPECT_EQ(notice->reason, relayproto::PeerGoneReason::disconnected);
}

TEST_F(RelayLink, a_newer_login_with_the_same_id_replaces_the_older_link) {
  auto old_link = connect_client(io_, *relay_, 1);
  auto b = connect_client(io_, *relay_, 2);
  expect_delivered(*b, *old_link, "before");
  auto new_link = connect_client(io_, *relay_, 1);
  auto end = run(io_, old_link->receive());
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().message(), "relay closed the link: replaced by a newer link for this endpoint id");
  // Only a Goodbye in answer to the login is a refusal of this endpoint.
  EXPECT_EQ(end.error().kind(), ErrorKind::other);
  EXPECT_TRUE(old_link->closed());
  expect_delivered(*b, *new_link, "after");
  expect_delivered(*new_link, *b, "from the new link");
  EXPECT_EQ(relay_->metric_once("quorvels_relay_clients", 2), 2);
}

// Each bad client gets a Goodbye saying why (or is just hung up on), and
// nothing else changes: the honest pair keeps talking, and no packet ever
// arrives under an id that did not prove itself.
TEST_F(RelayLink, bad_clients_lose_only_their_own_link) {
  auto a = connect_client(io_, *relay_, 1);
  auto b = connect_client(io_, *relay_, 2);
  const EndpointId a_id = a->id();
  const EndpointId b_id = b->id();
  auto frame_of = [](uint8_t type, size_t payload_size) {
    std::vector<uint8_t> f = {type, static_cast<uint8_t>(payload_size >> 24), static_cast<uint8_t>(payload_size >> 16),
                              static_cast<uint8_t>(payload_size >> 8), static_cast<uint8_t>(payload_size)};
    f.resize(relayproto::FRAME_HEADER_SIZE + payload_size, 0x41);
    return f;
  };

  struct Case {
    const char* name;
    std::function<void(RawLink&)> act;
    const char* goodbye;
    bool counts_as_protocol_error;
  };
  const std::vector<Case> cases = {
      {"login claiming a's id, signed by another key",
       [&](RawLink& l) {
         relayproto::Login login = relayproto::sign_login(seed_of(9), l.upgrade(), l.authority());
         login.id = a_id;
         l.write(relayproto::encode_frame(login));
       },
       "login refused: bad signature", true},
      {"a's login replayed from another connection",
       [&](RawLink& l) {
         RawLink other(*relay_);
         relayproto::Login login = relayproto::sign_login(seed_of(1), other.upgrade(), l.authority());
         l.upgrade();
         l.write(relayproto::encode_frame(login));
       },
       "login refused: bad signature", true},
      {"a's login for this relay's challenge, signed for another relay",
       [&](RawLink& l) {
         // What a malicious relay gets when it passes our challenge on to
         // its own client: a signature made out to itself.
         relayproto::Login login = relayproto::sign_login(seed_of(1), l.upgrade(), "relay.evil.example");
         l.write(relayproto::encode_frame(login));
       },
       "login refused: bad signature", true},
      {"a's login forwarded with the other relay's name as Host",
       [&](RawLink& l) {
         relayproto::Login login = relayproto::sign_login(seed_of(1), l.upgrade("relay.evil.example"), "relay.evil.example");
         l.write(relayproto::encode_frame(login));
       },
       "login refused: signed for relay.evil.example, which is not this relay", true},
      {"a login for this relay's address on another port",
       [&](RawLink& l) {
         std::string elsewhere = "127.0.0.1:1";
         relayproto::Login login = relayproto::sign_login(seed_of(1), l.upgrade(elsewhere), elsewhere);
         l.write(relayproto::encode_frame(login));
       },
       "login refused: signed for 127.0.0.1:1, which is not this relay", true},
      {"a packet before the login",
       [&](RawLink& l) {
         l.upgrade();
         l.write(relayproto::encode_frame(relayproto::SendPacket{b_id, bytes_of("early")}));
       },
       "login refused: expected a login frame, got send packet", true},
      {"a receive-packet frame forging a's id",
       [&](RawLink& l) {
         l.log_in(7);
         l.write(relayproto::encode_frame(relayproto::RecvPacket{a_id, bytes_of("forged")}));
       },
       "protocol error: unexpected receive packet frame from a client", true},
      {"a receive-packets batch forging a's id",
       [&](RawLink& l) {
         l.log_in(7);
         std::vector<uint8_t> f;
         relayproto::BatchWriter batch(f, relayproto::FrameType::recv_packets, a_id);
         batch.add(bytes_of("forged"));
         batch.finish();
         l.write(f);
       },
       "protocol error: unexpected receive packets frame from a client", true},
      {"a batch whose last packet runs past its frame",
       [&](RawLink& l) {
         l.log_in(7);
         std::vector<uint8_t> f = frame_of(static_cast<uint8_t>(relayproto::FrameType::send_packets), 32 + 2 + 3);
         f[relayproto::FRAME_HEADER_SIZE + 32] = 0;
         f[relayproto::FRAME_HEADER_SIZE + 33] = 4;
         l.write(f);
       },
       "protocol error: malformed send packets frame: packet 0 of 4 bytes runs past the frame's end", true},
      {"a second login as a after logging in",
       [&](RawLink& l) {
         l.log_in(7);
         relayproto::Challenge any;
         l.write(relayproto::encode_frame(relayproto::sign_login(seed_of(1), any, l.authority())));
       },
       "protocol error: unexpected login frame from a client", true},
      {"an oversize frame",
       [&](RawLink& l) {
         l.log_in(7);
         auto f = frame_of(static_cast<uint8_t>(relayproto::FrameType::send_packet), relayproto::MAX_FRAME_PAYLOAD + 1);
         l.write(std::span(f).first(100));
       },
       "protocol error: send packet frame too large: 65537 bytes, at most 65536", true},
      {"a length of four gigabytes",
       [&](RawLink& l) {
         l.log_in(7);
         l.write(std::vector<uint8_t>{4, 0xFF, 0xFF, 0xFF, 0xFF});
       },
       "protocol error: send packet frame too large: 4294967295 bytes, at most 65536", true},
      {"a send-packet frame without a packet",
       [&](RawLink& l) {
         l.log_in(7);
         l.write(frame_of(static_cast<uint8_t>(relayproto::FrameType::send_packet), 32));
       },
       "protocol error: malformed send packet frame: payload of 32 bytes, expected an id and at least one packet "
       "byte",
       true},
      {"a short ping",
       [&](RawLink& l) {
         l.log_in(7);
         l.write(frame_of(static_cast<uint8_t>(relayproto::FrameType::ping), 3));
       },
       "protocol error: malformed ping frame: payload of 3 bytes, expected 8", true},
      {"a goodbye from the client",
       [&](RawLink& l) {
         l.log_in(7);
         l.write(relayproto::encode_frame(relayproto::Goodbye{"bye"}));
       },
       "protocol error: unexpected goodbye frame from a client", true},
      {"not HTTP at all",
       [&](RawLink& l) {
         static const char junk[] = "\x16\x03\x01\x02\x00 not http\r\n\r\n";
         l.write(std::string(junk, sizeof junk - 1));
       }, "(no goodbye)", false},
      {"a frame cut short, then hang-up",
       [&](RawLink& l) {
         l.log_in(7);
         auto f = relayproto::encode_frame(relayproto::SendPacket{b_id, bytes_of("cut short")});
         l.write(std::span(f).first(20));
         l.shutdown_send();
       },
       "(no goodbye)", false},
  };

  int protocol_errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawLink bad(*relay_);
    c.act(bad);
    EXPECT_EQ(bad.goodbye_then_end(), c.goodbye);
    if (c.counts_as_protocol_error) ++protocol_errors;
    expect_delivered(*a, *b, std::string("a to b after ") + c.name);
    expect_delivered(*b, *a, std::string("b to a after ") + c.name);
  }
  EXPECT_EQ(relay_->metric("quorvels_relay_protocol_errors_total"), protocol_errors);
  EXPECT_EQ(relay_->metric_once("quorvels_relay_clients", 2), 2);
}

// Receives on `client` once; says what came, or why the link ended.
asio::awaitable<void> note_end(std::shared_ptr<overlay::RelayClient> client, std::optional<std::string>* out) {
  auto e = co_await client->receive();
  *out = e.ok() ? "an event" : e.error().message();
}

TEST_F(RelayLink, a_link_that_carries_packets_and_hears_nothing_is_pinged_and_then_ended) {
  // The relay is held still: its TCP connection stays, nothing comes back.
  // The link's time is a fake clock's, stepped by the test.
  auto clock = testing::FakeClock::make();
  overlay::RelayClientOptions options;
  options.url = relay_->url();
  options.secret_seed = seed_of(1);
  options.clock = clock->clock();
  auto connected = run(io_, overlay::RelayClient::connect(options));
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  auto a = *connected;
  std::optional<std::string> ended;
  asio::co_spawn(io_, note_end(a, &ended), asio::detached);
  ::kill(relay_->pid(), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{relay_->pid()};
  // Steps the clock by `d` in quarter seconds, letting the link see each.
  auto step = [&](std::chrono::milliseconds d) {
    for (auto done = std::chrono::milliseconds(0); done < d; done += std::chrono::milliseconds(250)) {
      clock->advance(std::chrono::milliseconds(250));
      io_.poll();
    }
  };
  // Idle, the link is left alone: silence from the relay is normal.
  step(std::chrono::seconds(20));
  EXPECT_FALSE(ended) << *ended;
  // A packet goes out on a link that has heard nothing for over two
  // seconds: a ping at once, and five seconds later, with no answer, the end.
  ASSERT_TRUE(a->send(id_of(2), bytes_of("anyone there?")));
  step(std::chrono::milliseconds(4750));
  EXPECT_FALSE(ended) << *ended;
  step(std::chrono::milliseconds(1000));
  EXPECT_EQ(ended.value_or("still up"), "relay did not answer a ping within 5000 ms");
}

TEST_F(RelayLink, a_link_whose_relay_says_nothing_for_two_and_a_half_keepalive_periods_is_ended_even_when_idle) {
  // The relay sends a keep-alive every 60 s of real time, so none comes
  // while the fake clock runs ahead; it is held still besides. Nothing is
  // sent on the link, so no ping of ours asks for an answer either: only
  // the relay's silence counts.
  auto clock = testing::FakeClock::make();
  overlay::RelayClientOptions options;
  options.url = relay_->url();
  options.secret_seed = seed_of(1);
  options.clock = clock->clock();
  auto connected = run(io_, overlay::RelayClient::connect(options));
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  auto a = *connected;
  ASSERT_EQ(a->server_info().keepalive_seconds, 60u);
  std::optional<std::string> ended;
  asio::co_spawn(io_, note_end(a, &ended), asio::detached);
  ::kill(relay_->pid(), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{relay_->pid()};
  auto step = [&](std::chrono::milliseconds d) {
    for (auto done = std::chrono::milliseconds(0); done < d; done += std::chrono::milliseconds(250)) {
      clock->advance(std::chrono::milliseconds(250));
      io_.poll();
    }
  };
  // Two and a half periods of silence are still within the limit...
  step(std::chrono::seconds(150));
  EXPECT_FALSE(ended) << *ended;
  // ...and the watchdog's next look past them (it looks every half
  // second) ends the link.
  step(std::chrono::milliseconds(500));
  EXPECT_EQ(ended.value_or("still up"), "relay sent nothing for 150 seconds");
}

TEST_F(RelayLink, the_login_and_the_pings_round_trips_are_measured_on_the_links_clock) {
  auto clock = testing::FakeClock::make();
  overlay::RelayClientOptions options;
  options.url = relay_->url();
  options.secret_seed = seed_of(1);
  options.clock = clock->clock();
  auto connected = run(io_, overlay::RelayClient::connect(options));
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  auto a = *connected;
  // The clock stood still through the login.
  EXPECT_EQ(a->login_rtt(), std::chrono::nanoseconds(0));
  // The relay is held still while the ping waits and the clock moves on
  // by 40 ms: that is the round trip, however long it took for real.
  ::kill(relay_->pid(), SIGSTOP);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{relay_->pid()};
  a->ping();
  clock->advance(std::chrono::milliseconds(40));
  io_.poll();
  ::kill(relay_->pid(), SIGCONT);
  auto ev = run(io_, a->receive());
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  auto* trip = std::get_if<overlay::RelayRoundTrip>(&*ev);
  ASSERT_NE(trip, nullptr) << "expected the ping's answer";
  EXPECT_EQ(trip->rtt, std::chrono::milliseconds(40));
  // The watchdog's wait on the clock ends with the link.
  a->close();
  io_.poll();
}

TEST_F(RelayLink, a_client_that_stops_reading_loses_packets_and_stalls_nobody) {
  auto a = connect_client(io_, *relay_, 1);
  auto b = connect_client(io_, *relay_, 2);
  RawLink slow(*relay_);
  // After the login nothing reads from this link again, so whatever the relay writes to it piles
  // up.
  EndpointId slow_id = slow.log_in(3);
  // Far more than the relay's queue and both socket buffers hold.
  std::vector<uint8_t> big(60000, 0x77);
  // 800 packets of 60000 bytes are 48 MB. A refused send means that a's own queue is full; running
  // io_ drains it, so the losses occur at the relay and not at the sender.
  for (int i = 0; i < 800; ++i) {
    while (!a->send(slow_id, big)) io_.run_one();
    // Eight times during the flood, traffic between the other two must still get through.
    if (i % 100 == 0) expect_delivered(*b, *a, "still talking " + std::to_string(i));
  }
  // This packet queues behind the flood on a's link. Its arrival means that the relay has read all
  // of the big packets, so the drop counter can be checked now.
  expect_delivered(*a, *b, "after the flood");
  EXPECT_GT(relay_->metric("quorvels_relay_packets_dropped_total{reason=\"queue_full\"}"), 0);
  // The slow client's link is still there; it just lost what did not fit.
  EXPECT_EQ(relay_->metric("quorvels_relay_clients"), 3);
}

TEST_F(RelayLink, thousands_of_idle_links_cost_little_memory) {
  const long before = relay_->rss_kib();
  constexpr int LINKS = 3000;
  std::vector<std::unique_ptr<RawLink>> links;
  for (int i = 0; i < LINKS; ++i) {
    links.push_back(std::make_unique<RawLink>(*relay_));
    // Each link needs an id of its own, because a repeated one would replace the earlier link.
    // Starting at 1000 also stays clear of the ids 1 and 2 used below.
    links.back()->log_in(1000 + static_cast<uint32_t>(i));
  }
  // Checked before measuring: links that failed to stay up would make the cost per link look
  // smaller than it is.
  ASSERT_EQ(relay_->metric("quorvels_relay_clients"), LINKS);
  const long after = relay_->rss_kib();
  const double per_link = double(after - before) / LINKS;
  RecordProperty("relay_kib_per_idle_link", std::to_string(per_link));
  std::printf("relay memory per idle link: %.1f KiB (%ld KiB for %d links)\n", per_link, after - before, LINKS);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' shadow memory dwarfs what a link costs.
  std::printf("(no memory bound under the sanitizers)\n");
#else
  // Over 3000 links this allows the relay to grow by just under 47 MiB.
  EXPECT_LT(per_link, 16.0);
#endif
  // And they still work: a packet wakes the last one.
  auto a = connect_client(io_, *relay_, 1);
  auto b = connect_client(io_, *relay_, 2);
  ASSERT_TRUE(a->send(id_of(1000 + LINKS - 1), bytes_of("wake up")));
  expect_delivered(*a, *b, "after the wake-up call");  // runs a's writer
  // The raw link sits outside io_ and reads its socket directly, so the frame is decoded by hand
  // here.
  auto f = links.back()->read_frame();
  ASSERT_TRUE(f.has_value());
  auto frame = relayproto::decode_frame(f->first, f->second);
  ASSERT_TRUE(frame.ok());
  auto* p = std::get_if<relayproto::RecvPacket>(&*frame);
  ASSERT_NE(p, nullptr) << "got a " << relayproto::frame_name(f->first) << " frame";
  EXPECT_EQ(p->src, a->id());
  EXPECT_EQ(std::string(p->packet.begin(), p->packet.end()), "wake up");
}

TEST_F(RelayLink, sigterm_and_sigint_stop_the_relay_with_status_zero) {
  auto a = connect_client(io_, *relay_, 1);
  EXPECT_EQ(relay_->stop(SIGTERM), 0);
  // The client must see its link end and not wait for ever; the wording of the error is left open.
  auto end = run(io_, a->receive());
  EXPECT_FALSE(end.ok());
  // The first process is gone after stop(), so the other signal needs a new one.
  RelayProcess second;
  EXPECT_EQ(second.stop(SIGINT), 0);
}

}  // namespace
}  // namespace quorvels::test_support
