#include "overlay/dial_race.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <optional>

#include "overlay/base/log.hpp"
#include "platform/log.hpp"
#include "platform/timer_clock.hpp"

namespace quorvels::overlay {

namespace {

// What one attempt of a dial came to. Arm 1 dials the given address, arm 2
// the directory's; arm 2 has no result when the directory offered nothing new.
struct ArmResult {
  int arm = 0;
  std::optional<Result<std::shared_ptr<Connection>>> result;
};

using ArmChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, ArmResult)>;

// The attempts of one dial. Arms run on `strand`, where their cancellation
// signals are emitted; they report on `channel`, which holds every report
// without blocking, so an arm never waits for a reader that has left.
struct DialRace {
  explicit DialRace(const asio::any_io_executor& ex) : strand(asio::make_strand(ex)), channel(ex, 4) {}
  asio::strand<asio::any_io_executor> strand;
  ArmChannel channel;
  std::array<asio::cancellation_signal, 2> cancel;

  // Ends whichever arms still run (a connection they made is closed).
  void cancel_all(const std::shared_ptr<DialRace>& self) {
    asio::post(strand, [self] {
      for (auto& c : self->cancel) c.emit(asio::cancellation_type::terminal);
    });
  }
};

void start_arm(const std::shared_ptr<DialRace>& race, int arm, asio::awaitable<ArmResult> task) {
  auto index = static_cast<size_t>(arm - 1);
  auto body = [](std::shared_ptr<DialRace> r, asio::awaitable<ArmResult> t) -> asio::awaitable<void> {
    ArmResult out = co_await std::move(t);
    r->channel.try_send(boost::system::error_code{}, std::move(out));
  };
  asio::co_spawn(race->strand, body(race, std::move(task)),
                 asio::bind_cancellation_slot(race->cancel[index].slot(), [race, arm](std::exception_ptr e) {
                   if (!e) return;
                   // Cancelled or failed without a report: report that, so the
                   // dial never waits for this arm in vain.
                   ArmResult out;
                   out.arm = arm;
                   out.result = Result<std::shared_ptr<Connection>>(Error("dial attempt ended"));
                   race->channel.try_send(boost::system::error_code{}, std::move(out));
                 }));
}

asio::awaitable<ArmResult> given_arm(DialOnce dial_once, EndpointAddr addr) {
  ArmResult out;
  out.arm = 1;
  out.result = co_await dial_once(std::move(addr));
  co_return out;
}

asio::awaitable<ArmResult> directory_arm(std::shared_ptr<DirectoryClient> client, DialOnce dial_once,
                                         EndpointAddr addr) {
  ArmResult out;
  out.arm = 2;
  auto log = logger(LOG_DIRECTORY);
  auto record = co_await client->lookup(addr.id, addr);
  if (!record) {
    log->debug("no address record found peer={}", addr.id.to_text());
    co_return out;
  }
  auto retry = retry_addr(addr, *record);
  if (!retry) {
    log->debug("address record adds nothing to the dialled address peer={}", addr.id.to_text());
    co_return out;
  }
  log->info("dialling the address from the directory peer={} relay={} direct={}", addr.id.to_text(),
            record->home_relay.empty() ? "(none)" : record->home_relay, record->direct_addrs.size());
  out.result = co_await dial_once(std::move(*retry));
  co_return out;
}

// Whether an early failure of the given address may be cured by a newer
// one: nothing usable in it, or someone else answering there. A peer that
// answered and refused (an unknown protocol, a close) is not looked up.
bool worth_a_lookup(const Error& error) {
  return error.kind() == ErrorKind::unreachable || error.kind() == ErrorKind::wrong_peer;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<Connection>>> dial_with_lookup(std::shared_ptr<DirectoryClient> directory,
                                                                    EndpointAddr addr, DialOnce dial_once) {
  auto self = std::move(directory);
  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<DialRace>(ex);
  start_arm(race, 1, given_arm(dial_once, addr));
  int running = 1;
  bool second_started = false;
  std::optional<Error> first_error;
  // The lookup's due time comes through the arms' channel as "arm 0": a
  // receive raced against a timer could be cancelled just as an arm's
  // result arrived, and that result would be lost with the dial waiting
  // for it for ever.
  ClockTimer lookup_timer(ex, self->clock());
  lookup_timer.expires_after(self->lookup_after());
  lookup_timer.async_wait([race](boost::system::error_code ec) {
    if (ec) return;
    ArmResult due;
    due.arm = 0;
    race->channel.try_send(boost::system::error_code{}, std::move(due));
  });
  for (;;) {
    ArmResult got = co_await race->channel.async_receive(asio::use_awaitable);
    if (got.arm == 0) {
      if (!second_started) {
        second_started = true;
        ++running;
        start_arm(race, 2, directory_arm(self, dial_once, addr));
      }
      continue;
    }
    --running;
    if (got.result && got.result->ok()) {
      race->cancel_all(race);
      co_return std::move(*got.result);
    }
    if (got.arm == 1 && got.result) first_error = got.result->error();
    if (!second_started && first_error && worth_a_lookup(*first_error)) {
      // The given address failed before the lookup was due: look up now.
      second_started = true;
      ++running;
      start_arm(race, 2, directory_arm(self, dial_once, addr));
      continue;
    }
    if (running == 0) break;
  }
  if (first_error) co_return std::move(*first_error);
  co_return Error("dial failed");
}

}  // namespace quorvels::overlay
