#include "platform/stdout_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/runtime.hpp"

namespace quorvels {

namespace {

// How long one wait for room lasts before the writer looks whether it has
// been closed meanwhile.
constexpr int ROOM_WAIT_MS = 100;

// How long `close` waits for the thread to leave once told to stop. Only a
// write that blocks although poll reported room (a terminal held with
// Ctrl-S, say) takes longer; the thread is then left to the process's end.
constexpr auto STOP_WAIT = std::chrono::seconds(1);

}  // namespace

StdoutWriter& StdoutWriter::instance() {
  // Never destroyed: loggers and tasks may still queue during exit.
  static StdoutWriter* writer = [] {
    auto* w = new StdoutWriter(STDOUT_FILENO);
    std::atexit([] { instance().close(EXIT_PATIENCE); });
    return w;
  }();
  return *writer;
}

StdoutWriter::StdoutWriter(int fd) : fd_(fd) {
  std::lock_guard join_lock(join_mu_);
  thread_ = std::thread([this] { run(); });
  writer_id_ = thread_.get_id();
}

StdoutWriter::~StdoutWriter() {
  close(std::chrono::milliseconds(0));
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void StdoutWriter::set_drop_note(std::function<std::string(uint64_t)> note) {
  std::lock_guard lock(mu_);
  drop_note_ = std::move(note);
}

void StdoutWriter::push_line(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    if (lines_ >= MAX_LINES || line_bytes_ + line.size() > MAX_BYTES) {
      ++dropped_;
      return;
    }
    line_bytes_ += line.size();
    ++lines_;
    queue_.push_back(Entry{std::move(line), nullptr});
  }
  ready_.notify_one();
}

void StdoutWriter::push_text(std::string text, Done done) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    queue_.push_back(Entry{std::move(text), std::move(done)});
  }
  ready_.notify_one();
}

void StdoutWriter::close(std::chrono::milliseconds patience) {
  std::unique_lock lock(mu_);
  const auto idle = [&] { return queue_.empty() && dropped_ == 0 && !writing_; };
  while (!closed_ && !idle()) {
    const uint64_t before = progress_count_;
    progress_.wait_for(lock, patience, [&] { return progress_count_ != before || idle(); });
    if (progress_count_ == before && !idle()) break;
  }
  closed_ = true;
  queue_.clear();
  lines_ = 0;
  line_bytes_ = 0;
  dropped_ = 0;
  ready_.notify_all();
  if (std::this_thread::get_id() == writer_id_) return;
  if (!progress_.wait_for(lock, STOP_WAIT, [&] { return ended_; })) return;
  lock.unlock();
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void StdoutWriter::run() {
  // Signals are for the event loop: this thread takes none, so none of its
  // waits or writes is ever cut short by one.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  while (true) {
    std::deque<Entry> batch;
    uint64_t lost = 0;
    std::function<std::string(uint64_t)> note;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [&] { return closed_ || !queue_.empty() || dropped_ > 0; });
      if (closed_) break;
      batch.swap(queue_);
      lines_ = 0;
      line_bytes_ = 0;
      lost = std::exchange(dropped_, 0);
      note = drop_note_;
      writing_ = true;
    }
    for (auto& entry : batch) {
      const int err = write_all(entry.text);
      if (closed_) break;  // discarded, and nobody waits for its outcome any more
      if (entry.done) entry.done(err == 0 ? Status{} : Status(Error::from_errno(err)));
      // A log line that could not be written is lost; the next one is tried.
    }
    // Lines are only dropped while older ones wait, so the count follows them.
    if (lost > 0 && note && !closed_) write_all(note(lost));
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      ++progress_count_;
    }
    progress_.notify_all();
  }
  {
    std::lock_guard lock(mu_);
    ended_ = true;
  }
  progress_.notify_all();
}

int StdoutWriter::write_all(std::string_view text) {
  while (!text.empty()) {
    if (closed_) return ECANCELED;
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, ROOM_WAIT_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (ready == 0) continue;
    // With room reported, a pipe takes up to PIPE_BUF bytes without
    // blocking; an error condition shows in the write's errno.
    const size_t n = std::min<size_t>(text.size(), PIPE_BUF);
    ssize_t w = ::write(fd_, text.data(), n);
    if (w < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return errno;
    }
    if (w == 0) return EIO;
    text.remove_prefix(static_cast<size_t>(w));
    {
      std::lock_guard lock(mu_);
      ++progress_count_;
    }
    progress_.notify_all();
  }
  return 0;
}

StdoutText::StdoutText(boost::asio::any_io_executor ex, std::string text, StdoutWriter& writer)
    : box_(std::make_shared<Box>()), wake_(std::move(ex), 1) {
  box_->wake = &wake_;
  writer.push_text(std::move(text), [box = box_](Status outcome) {
    std::lock_guard lock(box->mu);
    box->result = std::move(outcome);
    if (box->wake) box->wake->try_send(boost::system::error_code{});
  });
}

StdoutText::~StdoutText() {
  std::lock_guard lock(box_->mu);
  box_->wake = nullptr;
}

std::optional<Status> StdoutText::result() const {
  std::lock_guard lock(box_->mu);
  return box_->result;
}

boost::asio::awaitable<Status> StdoutText::written() {
  while (true) {
    if (auto r = result()) co_return std::move(*r);
    auto [ec] = co_await wake_.async_receive(as_value);
    if (ec) co_return Error::from_error_code(ec);
  }
}

boost::asio::awaitable<Status> StdoutText::failure() {
  Status outcome = co_await written();
  if (!outcome.ok()) co_return outcome;
  // Waits until the caller cancels it. The wake-up of a text written before
  // anyone waited is still in the channel: it is taken and waited past.
  while (true) {
    auto [ec] = co_await wake_.async_receive(as_value);
    if (ec) co_return Error::from_error_code(ec);
  }
}

}  // namespace quorvels
