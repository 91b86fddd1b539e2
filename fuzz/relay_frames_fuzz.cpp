// Fuzz target: the relay frame stream as both ends of a link read it (the
// endpoint's relay client and the relay server cut frames with FrameReader
// and decode them with decode_frame). However the bytes are split, the same
// frames and the same error must come out; a frame that decodes must encode
// back to exactly its own bytes.
//
// The first byte seeds the split sizes; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "relayproto/protocol.hpp"

namespace {

using namespace quorvels;
using namespace quorvels::relayproto;

struct Outcome {
  std::vector<std::vector<uint8_t>> frames;  // header and payload of each frame
  std::optional<std::string> error;
  bool idle = true;
  bool operator==(const Outcome&) const = default;
};

Status on_frame(uint8_t type, std::span<const uint8_t> payload, Outcome& out) {
  std::vector<uint8_t> whole = {type, static_cast<uint8_t>(payload.size() >> 24),
                                static_cast<uint8_t>(payload.size() >> 16), static_cast<uint8_t>(payload.size() >> 8),
                                static_cast<uint8_t>(payload.size())};
  whole.insert(whole.end(), payload.begin(), payload.end());
  if (payload.size() > MAX_FRAME_PAYLOAD) std::abort();  // the reader must have refused it
  auto frame = decode_frame(type, payload);
  if (!frame.ok()) {
    // frame_name must cope with any type byte.
    if (frame.error().message().find(frame_name(type)) == std::string::npos) std::abort();
    return std::move(frame).error();
  }
  if (std::holds_alternative<UnknownFrame>(*frame)) {
    if (std::get<UnknownFrame>(*frame).type != type) std::abort();
  } else if (encode_frame(*frame) != whole) {
    std::abort();
  }
  out.frames.push_back(std::move(whole));
  return {};
}

Outcome read(std::span<const uint8_t> stream, uint32_t seed) {
  Outcome out;
  FrameReader reader;
  size_t pos = 0;
  while (pos < stream.size()) {
    // A cheap generator of piece sizes from 1 to 64 bytes, or the rest.
    seed = seed * 1103515245u + 12345u;
    size_t piece = seed == 0 ? stream.size() - pos : 1 + ((seed >> 16) % 64);
    piece = std::min(piece, stream.size() - pos);
    Status s = reader.feed(stream.subspan(pos, piece), [&](uint8_t type, std::span<const uint8_t> payload) {
      return on_frame(type, payload, out);
    });
    pos += piece;
    if (!s.ok()) {
      out.error = s.error().message();
      return out;
    }
  }
  out.idle = reader.idle();
  if (reader.finish().ok() != reader.idle()) std::abort();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> stream(data + 1, size - 1);
  Outcome whole;
  {
    FrameReader reader;
    Status s = reader.feed(stream, [&](uint8_t type, std::span<const uint8_t> payload) {
      return on_frame(type, payload, whole);
    });
    if (!s.ok()) {
      whole.error = s.error().message();
    } else {
      whole.idle = reader.idle();
    }
  }
  Outcome pieces = read(stream, data[0] | (uint32_t{data[0]} << 8) | 1u);
  if (pieces != whole) std::abort();
  return 0;
}
