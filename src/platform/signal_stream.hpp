// Signals read as data. The signals are blocked in every thread and read
// from a signalfd on an io_context, so no handler ever runs in signal
// context: nothing is interrupted midway, and a signal is one more readable
// descriptor to the event loop.
//
// The mask is per thread and a new thread inherits its creator's, so
// `block` must run before the process starts any thread (a thread started
// earlier would still take the signals with their default action); `start`
// then reads them on an io_context. Until it reads, a signal stays pending.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <utility>

#include "platform/error.hpp"

namespace quorvels {

class SignalStream {
 public:
  using Handler = std::function<void(const boost::system::error_code&, int signo)>;

  // Blocks `signals` in the calling thread (and so in every thread it starts
  // from now on) and opens a descriptor that reads them.
  static Result<std::unique_ptr<SignalStream>> block(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int s : signals) sigaddset(&set, s);
    if (int rv = pthread_sigmask(SIG_BLOCK, &set, nullptr); rv != 0) {
      return Error::from_errno(rv).context("cannot block the stop signals");
    }
    int fd = ::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) return Error::from_errno(errno).context("cannot open a signal descriptor");
    return std::unique_ptr<SignalStream>(new SignalStream(fd));
  }

  ~SignalStream() {
    if (!descriptor_ && fd_ >= 0) ::close(fd_);
  }
  SignalStream(const SignalStream&) = delete;
  SignalStream& operator=(const SignalStream&) = delete;

  // Reads the signals on `io` from now on; before the first wait.
  void start(boost::asio::io_context& io) { descriptor_.emplace(io, fd_); }

  // Calls `handler` with the next signal, or with an error when the
  // descriptor fails or its io_context goes. One wait at a time.
  void async_wait(Handler handler) {
    descriptor_->async_wait(boost::asio::posix::descriptor_base::wait_read,
                           [this, handler = std::move(handler)](const boost::system::error_code& ec) mutable {
                             if (ec) {
                               handler(ec, 0);
                               return;
                             }
                             signalfd_siginfo info{};
                             ssize_t n = ::read(fd_, &info, sizeof info);
                             if (n != static_cast<ssize_t>(sizeof info)) {
                               // Taken already (EAGAIN) or interrupted: wait again.
                               async_wait(std::move(handler));
                               return;
                             }
                             handler({}, static_cast<int>(info.ssi_signo));
                           });
  }

 private:
  explicit SignalStream(int fd) : fd_(fd) {}

  int fd_;
  // Owns fd_ once started.
  std::optional<boost::asio::posix::stream_descriptor> descriptor_;
};

}  // namespace quorvels
