#include "overlay/dial/http_proxy_dialer.hpp"
#include "overlay/dial/relay_dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <sodium.h>

#include "platform/text.hpp"

namespace quorvels::overlay {

namespace {

// A proxy's answer to CONNECT is a status line and a few headers.
constexpr size_t MAX_PROXY_RESPONSE = 8192;

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string base64(std::string_view in) {
  std::string out(sodium_base64_encoded_len(in.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(in.data()), in.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

}  // namespace

std::string connect_request(const RelayTarget& target, const Url& proxy) {
  const bool v6 = target.host.find(':') != std::string::npos;
  std::string authority = v6 ? fmt::format("[{}]:{}", target.host, target.port)
                             : fmt::format("{}:{}", target.host, target.port);
  std::string request = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n", authority);
  if (!proxy.username.empty() || !proxy.password.empty()) {
    request += "Proxy-Authorization: Basic " +
               base64(percent_decode(proxy.username) + ":" + percent_decode(proxy.password)) + "\r\n";
  }
  request += "\r\n";
  return request;
}

bool connect_succeeded(std::string_view head) {
  const std::string_view line = head.substr(0, head.find("\r\n"));
  auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
  // "HTTP/1.1 200" is 12 characters; a reason phrase follows a space.
  return line.starts_with("HTTP/1.") && digit(7) && line.size() >= 12 && line[8] == ' ' && line[9] == '2' &&
         digit(10) && digit(11) && (line.size() == 12 || line[12] == ' ');
}

// One tunnel through `proxy`. Takes its arguments by value: the dialer that
// starts it may be gone before it ends.
static awaitable<Result<tcp::socket>> dial_through(Url proxy, RelayTarget target) {
  if (proxy.scheme != "http") co_return Error(fmt::format("unsupported proxy scheme {}", proxy.scheme));
  if (!proxy.host) co_return Error("proxy URL has no host");
  std::string host = *proxy.host;
  if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const uint16_t port = proxy.port.value_or(80);

  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), as_value);
  if (rec) co_return io_error(rec, fmt::format("cannot resolve proxy host {}", host));
  tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, as_value);
  if (cec) co_return io_error(cec, fmt::format("cannot connect to proxy {}:{}", host, port));

  std::string request = connect_request(target, proxy);
  auto [wec, written] = co_await asio::async_write(socket, asio::buffer(request), as_value);
  if (wec) co_return io_error(wec, "cannot send CONNECT to the proxy");

  asio::streambuf response(MAX_PROXY_RESPONSE);
  auto [rdec, n] = co_await asio::async_read_until(socket, response, "\r\n\r\n", as_value);
  if (rdec) co_return io_error(rdec, "no answer from the proxy to CONNECT");
  std::string head(asio::buffers_begin(response.data()), asio::buffers_begin(response.data()) + n);
  // "HTTP/1.x 200 ..." opens the tunnel; anything else refuses it.
  if (!connect_succeeded(head)) {
    co_return Error(fmt::format("proxy refused the tunnel: {}", escaped(head.substr(0, head.find('\r')))));
  }
  if (response.size() > n) co_return Error("proxy sent data before the tunnel was used");
  co_return std::move(socket);
}

RelayDialer proxy_dialer(Url proxy) {
  return [proxy = std::move(proxy)](const RelayTarget& target) { return dial_through(proxy, target); };
}

}  // namespace quorvels::overlay
