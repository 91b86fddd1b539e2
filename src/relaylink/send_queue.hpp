// The bounded queue of encoded frames waiting to be written to one relay
// link, and the pump that writes them.
//
// Producers on any thread push frames; when the queue is full the frame is
// dropped, never queued: a slow link loses packets instead of holding memory
// or stalling whoever sends to it. The pump, running on the link's executor,
// takes everything queued at once and writes it with one gathered write.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "relaylink/link_stream.hpp"

namespace quorvels::relaylink {

class SendQueue {
 public:
  // At most `max_frames` frames and `max_bytes` bytes wait at any time.
  SendQueue(boost::asio::any_io_executor executor, size_t max_frames, size_t max_bytes);

  // Queues one encoded frame. `packet_bytes` is the size of the packets it
  // carries (0 for other frames), and `packets` how many (one, unless the
  // frame is a batch), reported to the pump's observer when written. False
  // when the frame was dropped: queue full or closed.
  bool push(std::vector<uint8_t> frame, uint32_t packet_bytes = 0, uint32_t packets = 1);
  // Queues `frame` past the bounds and then closes: the last words of a link
  // (Goodbye). Does nothing once closed.
  void push_last(std::vector<uint8_t> frame);
  // Stops taking frames. The pump writes what is already queued, then returns.
  void close();

  bool closed() const;

  // Called before each write with the packets and packet bytes it carries.
  using Observer = std::function<void(uint64_t packets, uint64_t bytes)>;

  // Writes queued frames to `stream` until the queue is closed and drained
  // (returns no error) or a write fails (returns its error). Run it on the
  // link's executor, at most once.
  awaitable<error_code> pump(LinkStream& stream, Observer on_writing);

 private:
  struct Item {
    std::vector<uint8_t> frame;
    uint32_t packet_bytes = 0;
    uint32_t packets = 0;
  };

  // Rings the pump's bell; safe from any thread.
  void wake();

  const size_t max_frames_;
  const size_t max_bytes_;
  // A bell with one slot: a pending ring means "look at the queue again".
  boost::asio::experimental::concurrent_channel<void(error_code)> bell_;

  mutable std::mutex mu_;
  // Guarded by mu_; empty vectors hold no memory, so an idle link costs
  // nothing here.
  std::vector<Item> items_;
  size_t bytes_ = 0;
  bool closed_ = false;
};

}  // namespace quorvels::relaylink
