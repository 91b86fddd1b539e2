// The stream handshake: every stream a client opens starts with the 8-byte
// magic and the 32-byte invite; the host answers with one status byte.
//
//   client                                  host
//   "QUORVEL1" (8 bytes) ---------------->
//   invite (32 bytes)    ---------------->  within HANDSHAKE_TIMEOUT
//                                           authorize(remote id, invite)
//                                           connect to the App Server
//                        <----------------  status: 0x01 ready
//   raw bytes of one TCP connection <====>  raw bytes to/from the App Server
//
// 0x00 (rejected) is followed by a close of the whole connection with code 1
// and "endpoint is not paired"; 0x02 (App Server unavailable) only ends the
// stream. Malformed or late handshakes close the connection with
// "invalid handshake" or "handshake timed out".
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace quorvels {

inline constexpr std::string_view ALPN = "quorvels/remote/1";
inline constexpr std::string_view HANDSHAKE_MAGIC = "QUORVEL1";
inline constexpr uint8_t STATUS_REJECTED = 0x00;
inline constexpr uint8_t STATUS_READY = 0x01;
inline constexpr uint8_t STATUS_UNAVAILABLE = 0x02;
inline constexpr auto HANDSHAKE_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto STATUS_TIMEOUT = std::chrono::seconds(10);
inline constexpr auto APP_SERVER_CONNECT_TIMEOUT = std::chrono::seconds(10);

// Every close the host performs carries this application code.
inline constexpr uint64_t CLOSE_CODE = 1;

// Application code of a stream reset or stop that passes on an abortive end
// of the TCP connection it carries.
inline constexpr uint64_t STREAM_ABORT_CODE = 1;

}  // namespace quorvels
