/*
 * Builds the GnuTLS sessions for QUIC handshakes in which each side is known by a raw Ed25519 key
 * instead of a certificate. An identity turns a 32-byte seed into a key pair and installs it in
 * one credentials object, which its client and server sessions share. During the handshake GnuTLS
 * calls verify_peer, which extracts the peer's key and compares it with the one expected in the
 * SessionLink, if there is one. Sessions keep plain pointers to the credentials and the link, so
 * both must outlive them, and the caller has to free each session it gets.
 */
#include "overlay/quic/tls.hpp"

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

namespace quorvels::overlay {

namespace {

// TLS 1.3 only, Ed25519 signatures only, raw public keys in both directions.
// The compatibility mode must be off for QUIC.
constexpr const char* PRIORITY =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
    "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "-SIGN-ALL:+SIGN-EDDSA-ED25519:"
    "-CTYPE-ALL:+CTYPE-CLI-RAWPK:+CTYPE-SRV-RAWPK";

Error tls_error(const char* what, int rv) { return Error(std::string(what) + ": " + gnutls_strerror(rv)); }

std::optional<EndpointId> key_of_datum(const gnutls_datum_t& spki) {
  gnutls_pubkey_t pub = nullptr;
  if (gnutls_pubkey_init(&pub) != 0) return std::nullopt;
  std::optional<EndpointId> out;
  if (gnutls_pubkey_import(pub, &spki, GNUTLS_X509_FMT_DER) == 0) {
    gnutls_ecc_curve_t curve{};
    gnutls_datum_t x{};
    // Ed25519 has no y coordinate, hence the null. GnuTLS allocates x for the caller, so it is
    // freed below even when the curve or the size does not match.
    if (gnutls_pubkey_export_ecc_raw(pub, &curve, &x, nullptr) == 0) {
      if (curve == GNUTLS_ECC_CURVE_ED25519 && x.size == 32) {
        EndpointId id;
        std::memcpy(id.bytes.data(), x.data, 32);
        out = id;
      }
      gnutls_free(x.data);
    }
  }
  gnutls_pubkey_deinit(pub);
  return out;
}

// Called by GnuTLS when the peer's raw key arrives. A dialled connection
// accepts only the dialled id; the server accepts any valid Ed25519 key (the
// handshake itself proves possession) and judges the id later.
int verify_peer(gnutls_session_t session) noexcept {
  // Any result but 0 aborts the handshake. The type is checked first because peer_key reads the
  // peer's entry as a bare public key, which an X.509 certificate is not.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_RAWPK) return -1;
  auto key = peer_key(session);
  if (!key) return -1;
  auto* link = static_cast<SessionLink*>(gnutls_session_get_ptr(session));
  // Without a link or an expected id, any key that got this far is accepted. peer_mismatch records
  // that the wrong peer answered, which the bare TLS failure would not tell.
  if (link && link->expected_peer && *link->expected_peer != *key) {
    link->peer_mismatch = true;
    return -1;
  }
  return 0;
}

// The server's check after ClientHello: the client must offer a protocol we serve.
int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) noexcept {
  // The hook runs after ClientHello has been processed, so the protocol is already chosen. If
  // server_session got an empty list, nothing can be chosen and each client is refused here.
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0 || alpn.size == 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

Result<gnutls_session_t> new_session(unsigned flags, gnutls_certificate_credentials_t cred, bool server,
                                     SessionLink* link) {
  gnutls_session_t s = nullptr;
  // Raw keys are not negotiated unless enabled at init, whatever the priorities say. QUIC does not
  // use TLS's EndOfEarlyData message, so it is turned off.
  if (int rv = gnutls_init(&s, flags | GNUTLS_ENABLE_RAWPK | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    return tls_error("gnutls_init failed", rv);
  }
  auto fail = [&](Error e) -> Result<gnutls_session_t> {
    gnutls_deinit(s);
    return e;
  };
  if (int rv = gnutls_priority_set_direct(s, PRIORITY, nullptr); rv != 0) {
    return fail(tls_error("failed to set the TLS priorities", rv));
  }
  int rv = server ? ngtcp2_crypto_gnutls_configure_server_session(s) : ngtcp2_crypto_gnutls_configure_client_session(s);
  if (rv != 0) return fail(Error("failed to configure the TLS session for QUIC"));
  // verify_peer reads this pointer back as a SessionLink, while ngtcp2's own callbacks read it as
  // an ngtcp2_crypto_conn_ref, so the link has to start with one.
  gnutls_session_set_ptr(s, link);
  if (int r = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred); r != 0) {
    return fail(tls_error("failed to set the TLS credentials", r));
  }
  return s;
}

}  // namespace

std::optional<EndpointId> peer_key(gnutls_session_t session) {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (certs == nullptr || n == 0) return std::nullopt;
  return key_of_datum(certs[0]);
}

std::string selected_alpn(gnutls_session_t session) {
  gnutls_datum_t alpn{};
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return {};
  return std::string(reinterpret_cast<const char*>(alpn.data), alpn.size);
}

Result<std::unique_ptr<TlsIdentity>> TlsIdentity::create(const std::array<uint8_t, 32>& seed) {
  // `self` owns the credentials, so an early return releases them through the destructor. The key
  // handles have no such owner and are freed by hand on each failing path.
  std::unique_ptr<TlsIdentity> self(new TlsIdentity());
  self->id_ = public_key_of(seed);
  if (int rv = gnutls_certificate_allocate_credentials(&self->cred_); rv != 0) {
    return tls_error("failed to allocate TLS credentials", rv);
  }
  gnutls_datum_t x{const_cast<uint8_t*>(self->id_.bytes.data()), 32};
  gnutls_datum_t k{const_cast<uint8_t*>(seed.data()), 32};

  gnutls_privkey_t priv = nullptr;
  gnutls_pubkey_t pub = nullptr;
  gnutls_pcert_st pcert{};
  if (int rv = gnutls_privkey_init(&priv); rv != 0) return tls_error("failed to create the TLS key", rv);
  if (int rv = gnutls_privkey_import_ecc_raw(priv, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k); rv != 0) {
    gnutls_privkey_deinit(priv);
    return tls_error("failed to import the endpoint key", rv);
  }
  if (int rv = gnutls_pubkey_init(&pub); rv != 0) {
    gnutls_privkey_deinit(priv);
    return tls_error("failed to create the TLS public key", rv);
  }
  if (int rv = gnutls_pubkey_import_ecc_raw(pub, GNUTLS_ECC_CURVE_ED25519, &x, nullptr); rv != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return tls_error("failed to import the endpoint public key", rv);
  }
  // The pcert takes the public key; set_key takes the pcert's contents and the
  // private key. Neither may be freed here afterwards.
  if (int rv = gnutls_pcert_import_rawpk(&pcert, pub, 0); rv != 0) {
    gnutls_pubkey_deinit(pub);
    gnutls_privkey_deinit(priv);
    return tls_error("failed to wrap the endpoint public key", rv);
  }
  if (int rv = gnutls_certificate_set_key(self->cred_, nullptr, 0, &pcert, 1, priv); rv < 0) {
    // The pcert owns `pub` by now and releases it here; freeing `pub` as well would be a double
    // free.
    gnutls_pcert_deinit(&pcert);
    gnutls_privkey_deinit(priv);
    return tls_error("failed to install the endpoint key", rv);
  }
  gnutls_certificate_set_verify_function(self->cred_, verify_peer);
  return self;
}

TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<gnutls_session_t> TlsIdentity::client_session(const std::string& alpn, SessionLink* link) const {
  QR_TRY(gnutls_session_t s, new_session(GNUTLS_CLIENT, cred_, false, link));
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                       static_cast<unsigned>(alpn.size())};
  if (int rv = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY); rv != 0) {
    gnutls_deinit(s);
    return tls_error("failed to set the ALPN", rv);
  }
  return s;
}

Result<gnutls_session_t> TlsIdentity::server_session(const std::vector<std::string>& alpns, SessionLink* link) const {
  QR_TRY(gnutls_session_t s, new_session(GNUTLS_SERVER, cred_, true, link));
  // A TLS server does not ask for the client's key by default. Without this the client could stay
  // anonymous and there would be no id to judge.
  gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
  if (!alpns.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& a : alpns) {
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(a.data())), static_cast<unsigned>(a.size())});
    }
    // The order of `alpns` is the server's preference: with "b", "a" here and a client offering
    // "a", "b", the session uses "b". GnuTLS copies the names, so `protos` may go out of scope.
    if (int rv = gnutls_alpn_set_protocols(s, protos.data(), static_cast<unsigned>(protos.size()),
                                           GNUTLS_ALPN_MANDATORY | GNUTLS_ALPN_SERVER_PRECEDENCE);
        rv != 0) {
      gnutls_deinit(s);
      return tls_error("failed to set the ALPN", rv);
    }
  }
  gnutls_handshake_set_hook_function(s, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, require_alpn);
  return s;
}

}  // namespace quorvels::overlay
