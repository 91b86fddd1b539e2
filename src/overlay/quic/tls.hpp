// TLS 1.3 for QUIC with raw Ed25519 public keys (RFC 7250), on GnuTLS.
//
// Both sides present their endpoint key as a raw public key; there are no
// certificates and no trust store. The server requires the client's key. The
// dialler accepts the server only when its key is the endpoint id it dialled;
// the server reads the client's key as the connection's remote id. ALPN is
// mandatory: a server refuses a client none of whose protocols it serves.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"

namespace quorvels::overlay {

// What GnuTLS's session pointer refers to. ngtcp2's crypto glue reads the
// first member; the verify step reads the rest. Owned by the connection.
struct SessionLink {
  ngtcp2_crypto_conn_ref conn_ref{};
  // For a dialled connection: the only key the server may present.
  std::optional<EndpointId> expected_peer;
  // Set by the verify step when the server presented another key.
  bool peer_mismatch = false;
};
static_assert(std::is_standard_layout_v<SessionLink>);

// The endpoint's key as GnuTLS credentials, shared by all its sessions.
class TlsIdentity {
 public:
  // Imports the 32-byte Ed25519 seed; fails when GnuTLS refuses the key.
  static Result<std::unique_ptr<TlsIdentity>> create(const std::array<uint8_t, 32>& seed);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  const EndpointId& id() const { return id_; }

  // A client session offering `alpn`, ready for ngtcp2; `link` must outlive it.
  Result<gnutls_session_t> client_session(const std::string& alpn, SessionLink* link) const;
  // A server session accepting any of `alpns` (none: every client is refused).
  Result<gnutls_session_t> server_session(const std::vector<std::string>& alpns, SessionLink* link) const;

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
  EndpointId id_;
};

// The Ed25519 key the peer presented, once the handshake has seen it.
std::optional<EndpointId> peer_key(gnutls_session_t session);

// The negotiated application protocol, empty when none.
std::string selected_alpn(gnutls_session_t session);

}  // namespace quorvels::overlay
