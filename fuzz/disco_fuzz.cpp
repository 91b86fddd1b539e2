// Fuzz target: path discovery messages, which arrive from anyone straight
// over UDP or through a relay. The input is read three ways:
//   - as a message body: one that decodes must encode back to the very same
//     bytes, and survive sealing and opening between two fixed identities;
//   - as a body sealed here under the two identities' key, so that fuzzed
//     bodies reach the decoder through open_disco_packet as a peer's would:
//     opening must give exactly what decoding the body gives, and only for
//     the receiver it was sealed for;
//   - as a whole packet: the magic test, the claimed sender and opening it
//     (which no fuzzed packet can pass, lacking the key) must agree.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <vector>

#include "overlay/discovery/disco_message.hpp"

using namespace quorvels;
using namespace quorvels::overlay;

namespace {

struct Identity {
  std::array<uint8_t, 32> seed{};
  EndpointId id;
  DiscoSecret secret{};
};

Identity identity(uint8_t fill) {
  Identity i;
  i.seed.fill(fill);
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
  crypto_sign_seed_keypair(i.id.bytes.data(), sk.data(), i.seed.data());
  i.secret = disco_secret_from_seed(i.seed);
  return i;
}

struct Fixture {
  Identity a = identity(0x11);
  Identity b = identity(0x22);
  DiscoKey key{};
  DiscoNonce nonce{};

  Fixture() {
    if (sodium_init() < 0) std::abort();
    auto ab = derive_disco_key(a.secret, a.id, b.id);
    auto ba = derive_disco_key(b.secret, b.id, a.id);
    if (!ab || !ba || *ab != *ba) std::abort();
    key = *ab;
    nonce.fill(0x5A);
  }
};

const Fixture& fixture() {
  static const Fixture* f = new Fixture;
  return *f;
}

// A packet from `sender` to `receiver` whose sealed body is `body`, as
// seal_disco_packet lays it out, for bodies that are not valid messages.
std::vector<uint8_t> seal_raw(const Fixture& f, const EndpointId& sender, const EndpointId& receiver,
                              std::span<const uint8_t> body) {
  std::vector<uint8_t> out(DISCO_HEADER_SIZE + body.size() + DISCO_TAG_SIZE);
  std::copy(DISCO_MAGIC.begin(), DISCO_MAGIC.end(), out.begin());
  std::copy(sender.bytes.begin(), sender.bytes.end(), out.begin() + DISCO_MAGIC.size());
  std::copy(f.nonce.begin(), f.nonce.end(), out.begin() + DISCO_MAGIC.size() + 32);
  std::vector<uint8_t> ad(DISCO_MAGIC.begin(), DISCO_MAGIC.end());
  ad.insert(ad.end(), sender.bytes.begin(), sender.bytes.end());
  ad.insert(ad.end(), receiver.bytes.begin(), receiver.bytes.end());
  unsigned long long sealed_len = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + DISCO_HEADER_SIZE, &sealed_len, body.data(), body.size(),
                                             ad.data(), ad.size(), nullptr, f.nonce.data(), f.key.data());
  out.resize(DISCO_HEADER_SIZE + static_cast<size_t>(sealed_len));
  return out;
}

void check_packet_reading(const Fixture& f, std::span<const uint8_t> packet) {
  const bool magic = is_disco_packet(packet);
  if (magic != (packet.size() >= DISCO_MAGIC.size() &&
                std::memcmp(packet.data(), DISCO_MAGIC.data(), DISCO_MAGIC.size()) == 0)) {
    std::abort();
  }
  auto sender = disco_sender(packet);
  if (sender) {
    if (!magic || packet.size() > MAX_DISCO_PACKET || packet.size() <= DISCO_HEADER_SIZE + DISCO_TAG_SIZE) {
      std::abort();
    }
    if (std::memcmp(sender->bytes.data(), packet.data() + DISCO_MAGIC.size(), 32) != 0) std::abort();
  }
  auto opened = open_disco_packet(f.key, f.b.id, packet);
  if (opened && !sender) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& f = fixture();
  std::span<const uint8_t> input(data, size);

  check_packet_reading(f, input);

  // The input as a body, decoded directly.
  auto decoded = decode_disco_message(input);
  if (decoded) {
    auto encoded = encode_disco_message(*decoded);
    if (encoded.size() != size || !std::equal(encoded.begin(), encoded.end(), input.begin())) std::abort();
    auto packet = seal_disco_packet(f.key, f.a.id, f.b.id, *decoded, f.nonce);
    if (packet.size() > MAX_DISCO_PACKET) std::abort();  // every valid message fits
    if (disco_sender(packet) != f.a.id) std::abort();
    if (open_disco_packet(f.key, f.b.id, packet) != decoded) std::abort();
    // A packet reflected back to its sender does not open there.
    if (open_disco_packet(f.key, f.a.id, packet)) std::abort();
    check_packet_reading(f, packet);
  }

  // The input as a body sealed by a peer holding the key.
  if (size + DISCO_HEADER_SIZE + DISCO_TAG_SIZE <= 2 * MAX_DISCO_PACKET) {
    auto packet = seal_raw(f, f.a.id, f.b.id, input);
    auto opened = open_disco_packet(f.key, f.b.id, packet);
    const bool fits = packet.size() <= MAX_DISCO_PACKET && size > 0;
    if (fits ? opened != decoded : opened.has_value()) std::abort();
    if (open_disco_packet(f.key, f.a.id, packet)) std::abort();
    check_packet_reading(f, packet);
  }
  return 0;
}
