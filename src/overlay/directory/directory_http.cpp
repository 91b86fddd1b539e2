#include "overlay/directory/directory_http.hpp"

#include "platform/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <fmt/format.h>

namespace quorvels::overlay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

// A record, or a line of text saying why not.
constexpr size_t MAX_ANSWER_BODY = 4096;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One request on a fresh connection, and the answer.
awaitable<Result<Response>> exchange(RelayTarget target, Request req, DirectoryRequestOptions options) {
  QR_CO_TRY(std::unique_ptr<relaylink::LinkStream> stream, co_await open_relay_stream(target, options.dial, options.tls));
  {
    auto [ec, n] = co_await stream->visit([&](auto& s) { return http::async_write(s, req, as_value); });
    if (ec) co_return io_error(ec, "sending the request");
  }
  boost::beast::flat_buffer buffer(8 * 1024);
  http::response_parser<http::string_body> parser;
  parser.header_limit(8 * 1024);
  parser.body_limit(MAX_ANSWER_BODY);
  {
    auto [ec, n] = co_await stream->visit([&](auto& s) { return http::async_read(s, buffer, parser, as_value); });
    if (ec) co_return io_error(ec, "reading the answer");
  }
  stream->close();
  co_return parser.release();
}

// exchange() bounded by the time-out.
awaitable<Result<Response>> bounded_exchange(std::string_view relay_url, http::verb method, const EndpointId& id,
                                             std::vector<uint8_t> body, const DirectoryRequestOptions& options,
                                             std::string lookup_proof = {}) {
  QR_CO_TRY(RelayTarget target, parse_relay_target(relay_url));
  Request req{method, fmt::format("{}{}", DIRECTORY_PATH, id.to_text()), 11};
  req.set(http::field::host, target.authority);
  req.set(http::field::user_agent, "quorvels-remote");
  req.set(http::field::connection, "close");
  if (!lookup_proof.empty()) req.set(relayproto::LOOKUP_HEADER, lookup_proof);
  if (method == http::verb::put) {
    req.set(http::field::content_type, DIRECTORY_CONTENT_TYPE);
    req.body().assign(body.begin(), body.end());
  }
  req.prepare_payload();
  auto ex = co_await asio::this_coro::executor;
  ClockTimer timer(ex, options.clock);
  timer.expires_after(options.timeout);
  auto outcome = co_await (exchange(std::move(target), std::move(req), options) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return Error(fmt::format("no answer within {} ms", options.timeout.count()));
  co_return std::get<0>(std::move(outcome));
}

}  // namespace

awaitable<Status> publish_record(std::string_view relay_url, const EndpointId& id, std::vector<uint8_t> record,
                                 const DirectoryRequestOptions& options) {
  const std::string where = fmt::format("publishing to {}", relay_url);
  auto answer = co_await bounded_exchange(relay_url, http::verb::put, id, std::move(record), options);
  if (!answer) co_return std::move(answer).error().context(where);
  if (answer->result() != http::status::ok) {
    co_return Error(fmt::format("relay answered HTTP {}: {}", answer->result_int(), printable(answer->body())))
        .context(where);
  }
  co_return Status{};
}

awaitable<Result<std::optional<std::vector<uint8_t>>>> fetch_record(std::string_view relay_url, const EndpointId& id,
                                                                    const DirectoryRequestOptions& options,
                                                                    std::string lookup_proof) {
  const std::string where = fmt::format("looking up {} at {}", id.to_text(), relay_url);
  auto answer = co_await bounded_exchange(relay_url, http::verb::get, id, {}, options, std::move(lookup_proof));
  if (!answer) co_return std::move(answer).error().context(where);
  if (answer->result() == http::status::not_found) co_return std::optional<std::vector<uint8_t>>();
  if (answer->result() != http::status::ok) {
    co_return Error(fmt::format("relay answered HTTP {}: {}", answer->result_int(), printable(answer->body())))
        .context(where);
  }
  const auto& body = answer->body();
  co_return std::optional<std::vector<uint8_t>>(std::vector<uint8_t>(body.begin(), body.end()));
}

}  // namespace quorvels::overlay
