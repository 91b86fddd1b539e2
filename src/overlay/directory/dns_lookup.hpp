// Looking peers' address records up in DNS (relayproto/dns_record.hpp), with
// c-ares driven by the endpoint's event loop.
//
//   lookup_dns_records(id) -> TXT query _quorvels.<id>.<zone>
//        c-ares: UDP to the servers (the system's resolver configuration, or
//        the given ones); an answer with TC set is asked again over TCP;
//        each server tried `tries` times, the time-out doubling each round
//   <- the TXT RRs' bytes (each RR's strings joined), unchecked
//
// What comes back is only a candidate: the directory client checks each
// record like a relay's answer (form, the peer's signature, the id, age) and
// keeps the freshest, so a forged, replayed or mangled TXT is ignored.
// Queries go without EDNS, so answers over 512 bytes (a record with many
// addresses) come over TCP.
//
// Sockets are c-ares's own, watched through Asio descriptors on a strand;
// nothing here blocks the event loop (the resolver configuration file is
// read once, when the resolver is made).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"
#include "platform/socket_addr.hpp"

namespace quorvels::overlay {

struct DnsResolverOptions {
  // Servers to ask, in order; the system's resolver configuration when empty.
  std::vector<SocketAddr> servers;
  // The first try's time-out per server; later rounds double it.
  std::chrono::milliseconds timeout{1000};
  // Rounds over the servers.
  int tries = 2;
  // Test hook: take a truncated UDP answer as it is instead of asking again
  // over TCP.
  bool ignore_truncation = false;
};

class DnsResolver : public std::enable_shared_from_this<DnsResolver> {
 public:
  // A resolver whose queries run on a strand of `executor`; fails when
  // c-ares cannot be set up (no resolver configuration, bad servers).
  static Result<std::shared_ptr<DnsResolver>> make(boost::asio::any_io_executor executor,
                                                   const DnsResolverOptions& options);
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  // The TXT RRs of `name`, each its character-strings joined, in the order
  // of the answer; none when the name or its TXT RRset does not exist. An
  // error when no server gave an answer (time-out, refused, unreachable).
  // Any executor; completes on the caller's.
  boost::asio::awaitable<Result<std::vector<std::vector<uint8_t>>>> txt(std::string name);
  // Ends the queries under way (they fail with "cancelled"), so that their
  // sockets close before the endpoint goes. Any thread.
  void cancel();

  struct Socket;
  struct Channel;
  // What one query came to (default-constructible, for Asio's channels).
  struct Answer {
    std::optional<Error> error;
    std::vector<std::vector<uint8_t>> records;
  };

 private:
  explicit DnsResolver(boost::asio::any_io_executor executor);

  static void on_socket_state(void* data, int fd, int readable, int writable);
  static boost::asio::awaitable<Answer> query_on_strand(
      std::shared_ptr<DnsResolver> self, std::string name);
  // Starts the waits c-ares asked for on `socket`.
  void arm(const std::shared_ptr<Socket>& socket);
  // Lets c-ares handle `read_fd`/`write_fd` (-1: none; both -1: time-outs).
  void process(int read_fd, int write_fd);
  // Sets the timer to c-ares's next time-out.
  void reset_timer();

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  // Strand only. The c-ares channel (owned; destroyed first thing in the
  // destructor, which closes its sockets).
  std::unique_ptr<Channel> channel_;
  std::map<int, std::shared_ptr<Socket>> sockets_;
  boost::asio::steady_timer timer_;
};

// The address records DNS holds for `id` under `zone`: candidates for the
// directory client to check. None when there are none or DNS did not
// answer (said at debug level).
boost::asio::awaitable<std::vector<std::vector<uint8_t>>> lookup_dns_records(std::shared_ptr<DnsResolver> resolver,
                                                                             std::string zone, EndpointId id);

}  // namespace quorvels::overlay
