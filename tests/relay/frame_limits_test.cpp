// The real quorvels-relay binary against clients that open frames and do not
// finish them: the memory all links may hold for unfinished frames is
// bounded, a frame must arrive within a time limit, and a frame holds memory
// only for the bytes that have come and only until it is complete.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>

#include "support/relay_process.hpp"

namespace quorvels::test_support {
namespace {

using namespace std::chrono_literals;

const std::string BUFFERED = "quorvels_relay_buffered_bytes";
const std::string CUT_BUDGET = "quorvels_relay_links_cut_total{reason=\"buffer_budget\"}";
const std::string CUT_SLOW = "quorvels_relay_links_cut_total{reason=\"slow_frame\"}";

class RelayFrameLimits : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GE(sodium_init(), 0); }

  void expect_delivered(overlay::RelayClient& from, overlay::RelayClient& to, const std::string& text) {
    ASSERT_TRUE(from.send(to.id(), bytes_of(text)));
    overlay::RelayedPacket p = next_packet(io_, to);
    EXPECT_EQ(p.src, from.id()) << text;
    EXPECT_EQ(std::string(p.data.begin(), p.data.end()), text);
  }

  // Polls `sample` until `done` holds for it, for at most `limit`; its last
  // value. A bounded poll: the relay process tells nobody when its counters
  // change.
  static double wait_for(const RelayProcess& relay, const std::string& sample, const std::function<bool(double)>& done,
                         std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    double v = relay.metric(sample);
    while (!done(v) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
      v = relay.metric(sample);
    }
    return v;
  }

  asio::io_context io_;
};

// Threads of the relay process (for the memory bound, which the sanitizers'
// own memory would spoil).
[[maybe_unused]] long threads_of(const RelayProcess& relay) {
  std::ifstream in("/proc/" + std::to_string(relay.pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return 0;
}

// A send-packet frame for `dst` whose payload is `payload_size` bytes; the
// header says so, whatever part of it is then written.
std::vector<uint8_t> send_packet_frame(const EndpointId& dst, size_t payload_size) {
  std::vector<uint8_t> packet(payload_size - 32);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<uint8_t>(i * 13 + 5);
  return relayproto::encode_frame(relayproto::SendPacket{dst, packet});
}

TEST_F(RelayFrameLimits, a_flood_of_partial_frames_stays_within_the_budget_and_costs_only_the_flooders) {
  constexpr size_t BUDGET = 4 << 20;
  // Long enough that no frame runs out of time during the test.
  RelayProcess relay({"--buffer-budget", std::to_string(BUDGET), "--frame-timeout-ms", "120000"});
  EXPECT_EQ(relay.metric("quorvels_relay_buffer_budget_bytes"), BUDGET);
  auto a = connect_client(io_, relay, 1);
  auto b = connect_client(io_, relay, 2);

  constexpr int LINKS = 300;
  std::vector<std::unique_ptr<RawLink>> links;
  for (int i = 0; i < LINKS; ++i) {
    links.push_back(std::make_unique<RawLink>(relay));
    links.back()->log_in(100 + static_cast<uint32_t>(i));
  }
  const long rss_before = relay.rss_kib();

  // Each announces the largest frame and sends all of it but a little: what
  // all of them send is far more than the budget.
  constexpr size_t SENT = 60000;
  const auto frame = send_packet_frame(b->id(), relayproto::MAX_FRAME_PAYLOAD);
  const auto partial = std::span(frame).first(relayproto::FRAME_HEADER_SIZE + SENT);
  std::vector<bool> cut(LINKS, false);
  double held = 0, cuts = 0;
  for (int i = 0; i < LINKS; ++i) {
    links[static_cast<size_t>(i)]->write(partial);
    // Until the relay holds this frame too, or has cut its link.
    const double held_before = held, cuts_before = cuts;
    const auto until = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      held = relay.metric(BUFFERED);
      cuts = relay.metric(CUT_BUDGET);
      if (cuts > cuts_before || held >= held_before + SENT || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(200us);
    }
    ASSERT_TRUE(cuts > cuts_before || held >= held_before + SENT) << "link " << i << " neither held nor cut";
    cut[static_cast<size_t>(i)] = cuts > cuts_before;
    ASSERT_LE(held, BUDGET);
    if (i % 25 == 0) {
      expect_delivered(*a, *b, "a to b during the flood " + std::to_string(i));
      expect_delivered(*b, *a, "b to a during the flood " + std::to_string(i));
    }
  }
  const long rss_after = relay.rss_kib();
  const int kept = LINKS - static_cast<int>(cuts);
  std::printf("flood: %d links kept their frames, %d cut; %.0f bytes held of %zu; relay memory grew %ld KiB\n", kept,
              LINKS - kept, held, BUDGET, rss_after - rss_before);
  EXPECT_GT(kept, 0);
  EXPECT_LE(static_cast<size_t>(kept), BUDGET / SENT);
  EXPECT_GE(held, static_cast<double>(kept) * SENT);
  EXPECT_LE(held, BUDGET);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::printf("(no memory bound under the sanitizers)\n");
#else
  // The budget, each thread's read buffer (64 KiB) and a little for the
  // allocator.
  EXPECT_LT(rss_after - rss_before, static_cast<long>(BUDGET / 1024) + 64 * threads_of(relay) + 1024);
#endif

  // The links cut are told why and are hung up on; the others stay.
  for (int i = 0; i < LINKS; ++i) {
    if (!cut[static_cast<size_t>(i)]) continue;
    EXPECT_EQ(links[static_cast<size_t>(i)]->goodbye_then_end(),
              "relay buffer memory exhausted: no room for a frame of 65541 bytes")
        << "link " << i;
    links[static_cast<size_t>(i)].reset();
  }
  EXPECT_EQ(relay.metric_once("quorvels_relay_clients", 2 + kept), 2 + kept);
  EXPECT_EQ(relay.metric("quorvels_relay_protocol_errors_total"), 0);
  expect_delivered(*a, *b, "a to b after the flood");
  expect_delivered(*b, *a, "b to a after the flood");

  // Memory held for frames goes back when their links go.
  links.clear();
  EXPECT_EQ(wait_for(relay, BUFFERED, [](double v) { return v == 0; }), 0);
}

TEST_F(RelayFrameLimits, a_frame_that_trickles_past_the_time_limit_loses_its_link) {
  RelayProcess relay({"--frame-timeout-ms", "1000"});
  auto a = connect_client(io_, relay, 1);
  auto b = connect_client(io_, relay, 2);

  // Slow, but within the limit: three pieces over 600 ms.
  RawLink slow(relay);
  const EndpointId slow_id = slow.log_in(3);
  const auto frame = relayproto::encode_frame(relayproto::SendPacket{b->id(), bytes_of("in three pieces")});
  slow.write(std::span(frame).first(3));
  std::this_thread::sleep_for(300ms);
  slow.write(std::span(frame).subspan(3, 30));
  std::this_thread::sleep_for(300ms);
  slow.write(std::span(frame).subspan(33));
  overlay::RelayedPacket p = next_packet(io_, *b);
  EXPECT_EQ(p.src, slow_id);
  EXPECT_EQ(std::string(p.data.begin(), p.data.end()), "in three pieces");

  // A byte every 200 ms: never silent for long, never done in time.
  auto trickle = std::make_unique<RawLink>(relay);
  trickle->log_in(4);
  const auto long_frame = send_packet_frame(b->id(), 1000);
  trickle->write(std::span(long_frame).first(50));
  const auto started = std::chrono::steady_clock::now();
  size_t sent = 50;
  while (relay.metric(CUT_SLOW) == 0 && std::chrono::steady_clock::now() - started < 10s) {
    std::this_thread::sleep_for(200ms);
    trickle->write(std::span(long_frame).subspan(sent++, 1));
    expect_delivered(*a, *b, "a to b while it trickles " + std::to_string(sent));
  }
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(relay.metric(CUT_SLOW), 1);
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 3000ms);
  // What it held went back at once, though its client is still there.
  EXPECT_EQ(wait_for(relay, BUFFERED, [](double v) { return v == 0; }, 1s), 0);
  EXPECT_EQ(trickle->goodbye_then_end(), "frame not completed within 1 second");
  trickle.reset();

  // Nobody else was cut: links that send whole frames, however long they
  // live, and the slow one, which finished its frame in time.
  expect_delivered(*b, *a, "b to a after the cut");
  const auto again = relayproto::encode_frame(relayproto::SendPacket{b->id(), bytes_of("slow again")});
  slow.write(again);
  p = next_packet(io_, *b);
  EXPECT_EQ(std::string(p.data.begin(), p.data.end()), "slow again");
  EXPECT_EQ(relay.metric(CUT_SLOW), 1);
  EXPECT_EQ(relay.metric_once("quorvels_relay_clients", 3), 3);
}

TEST_F(RelayFrameLimits, a_frame_holds_memory_for_the_bytes_that_came_and_only_until_it_is_complete) {
  RelayProcess relay;
  auto b = connect_client(io_, relay, 2);
  RawLink l(relay);
  const EndpointId id = l.log_in(3);
  // The largest packet, sent in pieces.
  const auto frame = send_packet_frame(b->id(), relayproto::MAX_FRAME_PAYLOAD);
  l.write(std::span(frame).first(relayproto::FRAME_HEADER_SIZE + 10));
  const double first = wait_for(relay, BUFFERED, [](double v) { return v > 0; });
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 4096) << "a header alone must not reserve its whole frame";
  l.write(std::span(frame).subspan(relayproto::FRAME_HEADER_SIZE + 10, 20000));
  const double more = wait_for(relay, BUFFERED, [](double v) { return v >= 20010; });
  EXPECT_GE(more, 20010);
  EXPECT_LE(more, 2 * 20010);
  l.write(std::span(frame).subspan(relayproto::FRAME_HEADER_SIZE + 20010));
  overlay::RelayedPacket p = next_packet(io_, *b);
  EXPECT_EQ(p.src, id);
  ASSERT_EQ(p.data.size(), relayproto::MAX_PACKET_SIZE);
  for (size_t i = 0; i < p.data.size(); ++i) {
    if (p.data[i] != static_cast<uint8_t>(i * 13 + 5)) FAIL() << "packet differs at byte " << i;
  }
  EXPECT_EQ(wait_for(relay, BUFFERED, [](double v) { return v == 0; }), 0);
}

}  // namespace
}  // namespace quorvels::test_support
