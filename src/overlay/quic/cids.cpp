// The connection ids a connection issues and retires, their routes in the
// path layer, and the stateless reset tokens that go with them.
#include "overlay/quic/connection_core.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <cstring>

namespace quorvels::overlay {

int ConnectionCore::on_get_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t cidlen) {
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  if (ngtcp2_crypto_generate_stateless_reset_token(token, context().reset_secret.data(),
                                                   context().reset_secret.size(), cid) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  route(*cid);
  return 0;
}

int ConnectionCore::on_remove_connection_id(const ngtcp2_cid* cid) {
  CidKey key(*cid);
  paths().remove_route(key);
  std::erase(routes_, key);
  return 0;
}

int ConnectionCore::on_dcid_status(int type, const uint8_t* token) {
  if (token == nullptr) return 0;
  PathLayer::ResetToken t;
  std::memcpy(t.data(), token, t.size());
  if (type == NGTCP2_CONNECTION_ID_STATUS_TYPE_ACTIVATE) {
    reset_tokens_.push_back(t);
    paths().add_reset_token(t, weak_from_this());
  } else {
    std::erase(reset_tokens_, t);
    paths().remove_reset_token(t);
  }
  return 0;
}

int ConnectionCore::on_stateless_reset() {
  stateless_reset_ = true;
  return 0;
}

}  // namespace quorvels::overlay
