#include "relaylink/send_queue.hpp"
#include "platform/runtime.hpp"


namespace quorvels::relaylink {

namespace {
// One gathered write takes at most this many frames (the kernel's iovec
// limit is far above; this keeps the buffer list small).
constexpr size_t MAX_FRAMES_PER_WRITE = 256;
}  // namespace

SendQueue::SendQueue(boost::asio::any_io_executor executor, size_t max_frames, size_t max_bytes)
    : max_frames_(max_frames), max_bytes_(max_bytes), bell_(std::move(executor), 1) {}

bool SendQueue::push(std::vector<uint8_t> frame, uint32_t packet_bytes, uint32_t packets) {
  bool ring = false;
  {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= max_frames_ || bytes_ + frame.size() > max_bytes_) return false;
    ring = items_.empty();
    bytes_ += frame.size();
    items_.push_back(Item{std::move(frame), packet_bytes, packet_bytes > 0 ? packets : 0});
  }
  if (ring) wake();
  return true;
}

void SendQueue::push_last(std::vector<uint8_t> frame) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    bytes_ += frame.size();
    items_.push_back(Item{std::move(frame), 0, 0});
    closed_ = true;
  }
  wake();
}

void SendQueue::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  wake();
}

bool SendQueue::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void SendQueue::wake() { bell_.try_send(error_code{}); }

awaitable<error_code> SendQueue::pump(LinkStream& stream, Observer on_writing) {
  std::vector<boost::asio::const_buffer> buffers;
  for (;;) {
    std::vector<Item> batch;
    bool done = false;
    {
      std::lock_guard lock(mu_);
      batch.swap(items_);
      bytes_ = 0;
      done = closed_;
    }
    for (size_t start = 0; start < batch.size(); start += MAX_FRAMES_PER_WRITE) {
      size_t end = std::min(batch.size(), start + MAX_FRAMES_PER_WRITE);
      buffers.clear();
      uint64_t packets = 0;
      uint64_t packet_bytes = 0;
      for (size_t i = start; i < end; ++i) {
        buffers.push_back(boost::asio::buffer(batch[i].frame));
        packets += batch[i].packets;
        packet_bytes += batch[i].packet_bytes;
      }
      // Counted as they are handed to the socket, so that a peer that has
      // read them can rely on the counters including them.
      if (on_writing && packets > 0) on_writing(packets, packet_bytes);
      auto [ec, n] = co_await stream.write_all(buffers);
      if (ec) co_return ec;
    }
    if (done) co_return error_code{};
    if (!batch.empty()) continue;  // look again before sleeping
    auto [ec] = co_await bell_.async_receive(as_value);
    if (ec) co_return error_code{};
  }
}

}  // namespace quorvels::relaylink
