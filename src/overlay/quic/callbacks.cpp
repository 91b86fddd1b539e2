// The ngtcp2 callback table: noexcept trampolines that cast user_data back to
// the ConnectionCore and call one member. A member that throws (out of
// memory) fails the callback, which fails the connection.
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include "overlay/quic/connection_core.hpp"

namespace quorvels::overlay {

namespace {

ConnectionCore& self_of(void* user_data) { return *static_cast<ConnectionCore*>(user_data); }

template <class F>
int guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
}

void rand_cb(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) noexcept { randombytes_buf(dest, len); }

int handshake_completed_cb(ngtcp2_conn*, void* ud) noexcept {
  return guarded([&] { return self_of(ud).on_handshake_completed(); });
}

int handshake_confirmed_cb(ngtcp2_conn*, void* ud) noexcept {
  return guarded([&] { return self_of(ud).on_handshake_confirmed(); });
}

int recv_stream_data_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                        void* ud, void*) noexcept {
  return guarded([&] { return self_of(ud).on_recv_stream_data(flags, id, data, len); });
}

int acked_stream_data_offset_cb(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud, void*) noexcept {
  return guarded([&] { return self_of(ud).on_acked_stream_data(id, offset, len); });
}

int stream_open_cb(ngtcp2_conn*, int64_t id, void* ud) noexcept {
  return guarded([&] { return self_of(ud).on_stream_open(id); });
}

int stream_close_cb(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) noexcept {
  return guarded([&] { return self_of(ud).on_stream_close(flags, id, code); });
}

int stream_reset_cb(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) noexcept {
  return guarded([&] { return self_of(ud).on_stream_reset(id, code); });
}

int extend_max_local_streams_bidi_cb(ngtcp2_conn*, uint64_t, void* ud) noexcept {
  return guarded([&] { return self_of(ud).on_extend_max_local_streams_bidi(); });
}

int extend_max_stream_data_cb(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) noexcept {
  return guarded([&] { return self_of(ud).on_extend_max_stream_data(id); });
}

int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) noexcept {
  return guarded([&] { return self_of(ud).on_get_new_connection_id(cid, token, cidlen); });
}

int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) noexcept {
  return guarded([&] { return self_of(ud).on_remove_connection_id(cid); });
}

int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) noexcept {
  return guarded([&] { return self_of(ud).on_stateless_reset(); });
}

int dcid_status_cb(ngtcp2_conn*, int type, uint64_t, const ngtcp2_cid*, const uint8_t* token, void* ud) noexcept {
  return guarded([&] { return self_of(ud).on_dcid_status(type, token); });
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_offset_cb;
  cb.stream_open = stream_open_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.get_new_connection_id = get_new_connection_id_cb;
  cb.remove_connection_id = remove_connection_id_cb;
  cb.recv_stateless_reset = recv_stateless_reset_cb;
  cb.dcid_status = dcid_status_cb;
  return cb;
}

}  // namespace

const ngtcp2_callbacks& ConnectionCore::callbacks(bool server) {
  static const ngtcp2_callbacks client_cb = make_callbacks(false);
  static const ngtcp2_callbacks server_cb = make_callbacks(true);
  return server ? server_cb : client_cb;
}

}  // namespace quorvels::overlay
