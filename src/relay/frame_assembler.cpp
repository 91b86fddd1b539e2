#include "relay/frame_assembler.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quorvels::relay {

namespace {
// The smallest buffer of a frame cut by the end of a read; a frame no larger
// gets a buffer of exactly its size at once.
constexpr size_t FIRST_BUFFER = BufferBudget::SMALL_BUFFER;
}  // namespace

void FrameAssembler::release() {
  if (capacity_ > 0) budget_.give_back(capacity_);
  payload_.reset();
  capacity_ = 0;
  have_ = 0;
  header_size_ = 0;
  payload_size_ = 0;
}

bool FrameAssembler::reserve(size_t size) {
  if (size <= capacity_) return true;
  // Room for twice what has come, at most the frame: a frame never holds
  // more than twice its bytes (past the first buffer), one that trickles in
  // is copied a bounded number of times, and one that has half come gets
  // its whole buffer at once.
  const size_t want = std::min<size_t>(std::max(2 * size, FIRST_BUFFER), payload_size_);
  if (!budget_.take(want - capacity_, want)) return false;
  auto grown = std::make_unique_for_overwrite<uint8_t[]>(want);
  if (have_ > 0) std::memcpy(grown.get(), payload_.get(), have_);
  payload_ = std::move(grown);
  capacity_ = want;
  return true;
}

Status FrameAssembler::refuse_for_budget() {
  const size_t frame = relayproto::FRAME_HEADER_SIZE + payload_size_;
  release();
  over_budget_ = true;
  return Error(fmt::format("relay buffer memory exhausted: no room for a frame of {} bytes", frame));
}

Result<uint32_t> FrameAssembler::payload_length(const uint8_t* header) {
  uint32_t len = get_u32(header + 1);
  if (len > relayproto::MAX_FRAME_PAYLOAD) {
    return Error(fmt::format("{} frame too large: {} bytes, at most {}", relayproto::frame_name(header[0]), len,
                             relayproto::MAX_FRAME_PAYLOAD));
  }
  return len;
}

}  // namespace quorvels::relay
