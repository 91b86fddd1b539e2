#include "overlay/directory/dns_lookup.hpp"

#include <ares.h>
#include <arpa/nameser.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"
#include "relayproto/dns_record.hpp"

namespace quorvels::overlay {

namespace asio = boost::asio;

namespace {


using TxtResult = Result<std::vector<std::vector<uint8_t>>>;
using AnswerChannel = asio::experimental::channel<void(boost::system::error_code, DnsResolver::Answer)>;

// One query in flight: c-ares holds a pointer to this until its callback.
struct Query {
  explicit Query(const asio::any_io_executor& ex) : answer(ex, 1) {}
  AnswerChannel answer;
};

TxtResult parse_answer(int status, unsigned char* abuf, int alen) {
  if (status == ARES_ENODATA || status == ARES_ENOTFOUND) return std::vector<std::vector<uint8_t>>{};
  if (status != ARES_SUCCESS) return Error(ares_strerror(status));
  ares_txt_ext* txt = nullptr;
  const int parsed = ares_parse_txt_reply_ext(abuf, alen, &txt);
  if (parsed == ARES_ENODATA) return std::vector<std::vector<uint8_t>>{};
  if (parsed != ARES_SUCCESS) return Error(fmt::format("malformed answer: {}", ares_strerror(parsed)));
  std::vector<std::vector<uint8_t>> out;
  for (ares_txt_ext* t = txt; t; t = t->next) {
    if (t->record_start || out.empty()) out.emplace_back();
    out.back().insert(out.back().end(), t->txt, t->txt + t->length);
  }
  ares_free_data(txt);
  return out;
}

void on_answer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* holder = static_cast<std::shared_ptr<Query>*>(arg);
  // The channel is being destroyed: nobody waits any more.
  if (status != ARES_EDESTRUCTION) {
    DnsResolver::Answer out;
    TxtResult parsed = parse_answer(status, abuf, alen);
    if (parsed) {
      out.records = std::move(*parsed);
    } else {
      out.error = std::move(parsed).error();
    }
    (*holder)->answer.try_send(boost::system::error_code{}, std::move(out));
  }
  delete holder;
}

}  // namespace

struct DnsResolver::Channel {
  ares_channel channel = nullptr;
  ~Channel() {
    if (channel) ares_destroy(channel);
  }
};

// A socket of c-ares's, watched (never closed) by a descriptor.
struct DnsResolver::Socket {
  Socket(const asio::any_io_executor& ex, int fd) : fd(fd), descriptor(ex, fd) {}
  int fd;
  asio::posix::stream_descriptor descriptor;
  bool want_read = false;
  bool want_write = false;
  bool reading = false;
  bool writing = false;
  bool closed = false;
};

DnsResolver::DnsResolver(asio::any_io_executor executor)
    : strand_(asio::make_strand(executor)), channel_(std::make_unique<Channel>()), timer_(strand_) {}

DnsResolver::~DnsResolver() {
  channel_.reset();  // closes c-ares's sockets, telling on_socket_state
  for (auto& [fd, socket] : sockets_) {
    if (!socket->closed) socket->descriptor.release();
  }
}

Result<std::shared_ptr<DnsResolver>> DnsResolver::make(asio::any_io_executor executor,
                                                       const DnsResolverOptions& options) {
  static std::once_flag once;
  static int library = ARES_SUCCESS;
  std::call_once(once, [] { library = ares_library_init(ARES_LIB_INIT_ALL); });
  if (library != ARES_SUCCESS) return Error(fmt::format("cannot set up c-ares: {}", ares_strerror(library)));

  std::shared_ptr<DnsResolver> self(new DnsResolver(executor));
  ares_options o{};
  int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS;
  o.sock_state_cb = &DnsResolver::on_socket_state;
  o.sock_state_cb_data = self.get();
  o.timeout = static_cast<int>(options.timeout.count());
  o.tries = options.tries;
  // Names are absolute: no search list.
  o.flags = ARES_FLAG_NOSEARCH | (options.ignore_truncation ? ARES_FLAG_IGNTC : 0);
  if (int s = ares_init_options(&self->channel_->channel, &o, mask); s != ARES_SUCCESS) {
    self->channel_->channel = nullptr;
    return Error(fmt::format("cannot set up the DNS resolver: {}", ares_strerror(s)));
  }
  if (!options.servers.empty()) {
    std::vector<ares_addr_port_node> nodes(options.servers.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      const SocketAddr& a = options.servers[i];
      ares_addr_port_node& n = nodes[i];
      n.next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
      const auto ip = a.address();
      if (ip.is_v4()) {
        n.family = AF_INET;
        auto bytes = ip.to_v4().to_bytes();
        std::memcpy(&n.addr.addr4, bytes.data(), bytes.size());
      } else {
        n.family = AF_INET6;
        auto bytes = ip.to_v6().to_bytes();
        std::memcpy(&n.addr.addr6, bytes.data(), bytes.size());
      }
      n.udp_port = a.port;
      n.tcp_port = a.port;
    }
    if (int s = ares_set_servers_ports(self->channel_->channel, nodes.data()); s != ARES_SUCCESS) {
      return Error(fmt::format("cannot set the DNS servers: {}", ares_strerror(s)));
    }
  }
  return self;
}

void DnsResolver::on_socket_state(void* data, int fd, int readable, int writable) {
  auto* self = static_cast<DnsResolver*>(data);
  auto it = self->sockets_.find(fd);
  if (!readable && !writable) {
    // c-ares closes it right after this.
    if (it != self->sockets_.end()) {
      it->second->closed = true;
      it->second->descriptor.release();
      self->sockets_.erase(it);
    }
    return;
  }
  if (it == self->sockets_.end()) {
    it = self->sockets_.emplace(fd, std::make_shared<Socket>(self->strand_, fd)).first;
  }
  it->second->want_read = readable != 0;
  it->second->want_write = writable != 0;
  self->arm(it->second);
}

void DnsResolver::arm(const std::shared_ptr<Socket>& socket) {
  auto self = shared_from_this();
  if (socket->want_read && !socket->reading) {
    socket->reading = true;
    socket->descriptor.async_wait(asio::posix::descriptor_base::wait_read,
                                  [self, socket](boost::system::error_code ec) {
                                    socket->reading = false;
                                    if (ec || socket->closed) return;
                                    self->process(socket->fd, ARES_SOCKET_BAD);
                                    if (!socket->closed) self->arm(socket);
                                  });
  }
  if (socket->want_write && !socket->writing) {
    socket->writing = true;
    socket->descriptor.async_wait(asio::posix::descriptor_base::wait_write,
                                  [self, socket](boost::system::error_code ec) {
                                    socket->writing = false;
                                    if (ec || socket->closed) return;
                                    self->process(ARES_SOCKET_BAD, socket->fd);
                                    if (!socket->closed) self->arm(socket);
                                  });
  }
}

void DnsResolver::process(int read_fd, int write_fd) {
  ares_process_fd(channel_->channel, read_fd, write_fd);
  reset_timer();
}

void DnsResolver::reset_timer() {
  timeval tv{};
  timeval* next = ares_timeout(channel_->channel, nullptr, &tv);
  if (!next) {  // no query waits: nothing to time out
    timer_.cancel();
    return;
  }
  timer_.expires_after(std::chrono::seconds(next->tv_sec) + std::chrono::microseconds(next->tv_usec) +
                       std::chrono::milliseconds(1));
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  });
}

asio::awaitable<DnsResolver::Answer> DnsResolver::query_on_strand(std::shared_ptr<DnsResolver> self,
                                                                  std::string name) {
  auto query = std::make_shared<Query>(self->strand_);
  ares_query(self->channel_->channel, name.c_str(), ns_c_in, ns_t_txt, on_answer, new std::shared_ptr<Query>(query));
  self->reset_timer();
  Answer out = co_await query->answer.async_receive(asio::use_awaitable);
  co_return out;
}

void DnsResolver::cancel() {
  asio::post(strand_, [self = shared_from_this()] {
    ares_cancel(self->channel_->channel);
    self->reset_timer();
  });
}

asio::awaitable<TxtResult> DnsResolver::txt(std::string name) {
  Answer answer =
      co_await asio::co_spawn(strand_, query_on_strand(shared_from_this(), std::move(name)), asio::use_awaitable);
  if (answer.error) co_return std::move(*answer.error);
  co_return std::move(answer.records);
}

asio::awaitable<std::vector<std::vector<uint8_t>>> lookup_dns_records(std::shared_ptr<DnsResolver> resolver,
                                                                     std::string zone, EndpointId id) {
  const std::string name = relayproto::dns_record_name(id, zone);
  auto log = logger(LOG_DIRECTORY);
  TxtResult answer = co_await resolver->txt(name);
  if (!answer) {
    log->debug("DNS lookup failed peer={} name={} error={}", id.to_text(), name, answer.error().message());
    co_return std::vector<std::vector<uint8_t>>{};
  }
  log->debug("DNS lookup answered peer={} name={} records={}", id.to_text(), name, answer->size());
  co_return std::move(*answer);
}

}  // namespace quorvels::overlay
