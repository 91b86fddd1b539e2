// Fuzz target: the host's side of the stream handshake, from the bytes a
// peer sends to the access decision. Each 72-byte record is one stream from
// one endpoint: the 8-byte magic and 32-byte invite it sent, then (chosen by
// the fuzzer, as the TLS layer would have proved it) its 32-byte id. The
// records go through one HostAccess in order, as one host run serves them,
// and every answer and the state file must match a simple model: a known
// peer is always let in, the pending invite lets in exactly one new endpoint,
// and a wrong magic lets in nobody.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/stream_handshake.hpp"
#include "pairing/host_access.hpp"
#include "state/state_files.hpp"

using namespace quorvels;

namespace {

constexpr size_t RECORD = 8 + 32 + 32;
// The invite of this run's pairing code, and one peer paired earlier.
constexpr std::array<uint8_t, 32> INVITE = {'i', 'n', 'v', 'i', 't', 'e', '-', 'o', 'f', '-', 't', 'h', 'i', 's', '-', 'r',
                                            'u', 'n', '-', '3', '2', '-', 'b', 'y', 't', 'e', 's', '-', '-', '-', '-', '!'};
const std::string KNOWN_PEER(64, 'a');
const std::string SECRET(64, '0');

const std::string& state_path() {
  static const std::string path = [] {
    char dir[] = "/tmp/quorvels-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    return std::string(dir) + "/host.json";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  HostState initial{SECRET, {KNOWN_PEER}};
  HostAccess access(state_path(), initial, INVITE);
  std::vector<std::string> peers = initial.peers;
  bool pending = true;
  bool wrote = false;
  for (size_t pos = 0; pos + RECORD <= size; pos += RECORD) {
    const uint8_t* r = data + pos;
    std::array<uint8_t, 32> invite;
    std::memcpy(invite.data(), r + 8, 32);
    EndpointId id;
    std::memcpy(id.bytes.data(), r + 40, 32);

    const bool magic_ok = std::string_view(reinterpret_cast<const char*>(r), 8) == HANDSHAKE_MAGIC;
    const bool known = std::find(peers.begin(), peers.end(), id.to_text()) != peers.end();
    if (access.can_attempt(id) != (pending || known)) std::abort();
    bool expected = magic_ok && (known || (pending && invite == INVITE));
    bool got = false;
    if (magic_ok) {
      auto decided = access.authorize(id, invite);
      if (!decided.ok()) std::abort();
      got = *decided;
    }
    if (got != expected) std::abort();
    if (got && !known) {
      peers.push_back(id.to_text());
      pending = false;
      wrote = true;
    }
    if (access.invite_pending() != pending || access.state().peers != peers) std::abort();
  }
  if (wrote) {
    // The new peer was written before it was let in.
    std::string text;
    if (FILE* f = std::fopen(state_path().c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      std::fclose(f);
    }
    auto on_disk = parse_host_state(text);
    if (!on_disk.ok() || on_disk->peers != peers || on_disk->secret_key != SECRET) std::abort();
    unlink(state_path().c_str());
  }
  return 0;
}
