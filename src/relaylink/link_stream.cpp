/*
 * Passes each read and write to the stream the variant holds, TLS when tls() is non-null and the
 * bare TCP socket otherwise, and returns errors as values beside the byte count. Only writing
 * treats the two differently: TLS data is copied into chunks, while TCP data goes out gathered,
 * without copying. Ending the sending side and closing both act on the TCP socket under either
 * kind.
 */
#include "relaylink/link_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <cstring>
#include <vector>

namespace quorvels::relaylink {

namespace {
// TLS records carry at most 16 KiB; writes are gathered up to this size.
constexpr size_t TLS_WRITE_CHUNK = 16 * 1024;
}  // namespace

awaitable<std::tuple<error_code, size_t>> LinkStream::read_some(boost::asio::mutable_buffer buffer) {
  if (auto* t = tls()) co_return co_await t->async_read_some(buffer, as_value);
  co_return co_await std::get<tcp::socket>(s_).async_read_some(buffer, as_value);
}

awaitable<std::tuple<error_code, size_t>> LinkStream::read_exactly(boost::asio::mutable_buffer buffer) {
  if (auto* t = tls()) co_return co_await boost::asio::async_read(*t, buffer, as_value);
  co_return co_await boost::asio::async_read(std::get<tcp::socket>(s_), buffer, as_value);
}

awaitable<std::tuple<error_code, size_t>> LinkStream::write_all(std::span<const boost::asio::const_buffer> buffers) {
  if (auto* t = tls()) {
    // One SSL_write per buffer would make one record per small frame: copy
    // runs of buffers into chunks first.
    size_t total = 0;
    std::vector<uint8_t> chunk;
    chunk.reserve(TLS_WRITE_CHUNK);
    for (const auto& b : buffers) {
      const auto* p = static_cast<const uint8_t*>(b.data());
      size_t left = b.size();
      while (left > 0) {
        // Takes no more than the chunk has room for, so it never outgrows its reserved space. With
        // 16000 bytes gathered, a 1000-byte buffer gives 384 to fill the chunk to 16384; after
        // that write the other 616 start the next one.
        size_t n = std::min(left, TLS_WRITE_CHUNK - chunk.size());
        chunk.insert(chunk.end(), p, p + n);
        p += n;
        left -= n;
        if (chunk.size() == TLS_WRITE_CHUNK) {
          auto [ec, written] = co_await boost::asio::async_write(*t, boost::asio::buffer(chunk), as_value);
          total += written;
          // The count includes whatever part of this chunk was written before the failure.
          if (ec) co_return std::tuple{ec, total};
          chunk.clear();
        }
      }
    }
    if (!chunk.empty()) {
      auto [ec, written] = co_await boost::asio::async_write(*t, boost::asio::buffer(chunk), as_value);
      total += written;
      if (ec) co_return std::tuple{ec, total};
    }
    co_return std::tuple{error_code{}, total};
  }
  co_return co_await boost::asio::async_write(std::get<tcp::socket>(s_), buffers, as_value);
}

void LinkStream::shutdown_send() {
  error_code ignored;
  socket().shutdown(tcp::socket::shutdown_send, ignored);
}

void LinkStream::close() {
  error_code ignored;
  socket().close(ignored);
}

}  // namespace quorvels::relaylink
