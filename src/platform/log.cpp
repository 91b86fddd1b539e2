#include "platform/log.hpp"
#include "platform/stdout_writer.hpp"
#include "platform/text.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quorvels {

namespace {

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  using L = spdlog::level::level_enum;
  static const std::pair<std::string_view, L> names[] = {
      {"trace", L::trace}, {"debug", L::debug},       {"info", L::info},
      {"warn", L::warn},   {"warning", L::warn},      {"error", L::err},
      {"err", L::err},     {"critical", L::critical}, {"off", L::off},
  };
  const std::string lower = ascii_lower(s);
  for (auto& [name, level] : names) {
    if (lower == name) return level;
  }
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) {
      return false;
    }
  }
  return true;
}

// What std::isspace takes for white space in the "C" locale.
constexpr std::string_view WHITE_SPACE = " \t\n\v\f\r";

// Renders a message as one line, its level coloured when `colour` is set.
std::string render(spdlog::formatter& formatter, bool colour, const spdlog::details::log_msg& msg) {
  static constexpr std::string_view colours[] = {
      "\033[37m", "\033[36m", "\033[32m", "\033[33m\033[1m", "\033[31m\033[1m", "\033[1m\033[41m", "\033[m",
  };
  spdlog::memory_buf_t formatted;
  spdlog::details::log_msg copy = msg;
  copy.color_range_start = 0;
  copy.color_range_end = 0;
  formatter.format(copy, formatted);
  std::string_view text(formatted.data(), formatted.size());
  if (!colour || copy.color_range_end <= copy.color_range_start) return std::string(text);
  auto level = static_cast<size_t>(copy.level);
  std::string line;
  line.reserve(text.size() + 16);
  line.append(text.substr(0, copy.color_range_start));
  line.append(colours[level < std::size(colours) ? level : std::size(colours) - 1]);
  line.append(text.substr(copy.color_range_start, copy.color_range_end - copy.color_range_start));
  line.append("\033[m");
  line.append(text.substr(copy.color_range_end));
  return line;
}

// The syslog priority journald reads from a "<N>" at the start of a line.
char syslog_priority(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return '7';
    case spdlog::level::info:
      return '6';
    case spdlog::level::warn:
      return '4';
    case spdlog::level::err:
      return '3';
    default:
      return '2';
  }
}

// Renders a message as one line, its level coloured when `colour` is set;
// with `priority`, it starts with the level as journald reads it.
std::string render(spdlog::formatter& formatter, bool colour, bool priority, const spdlog::details::log_msg& msg) {
  std::string line = render(formatter, colour, msg);
  if (priority) line.insert(0, {'<', syslog_priority(msg.level), '>'});
  return line;
}

// The sink of an installed logging: formats on the logging thread, queues
// the line with the standard output writer, and returns at once.
class QueuedStdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  QueuedStdoutSink(std::unique_ptr<spdlog::formatter> formatter, bool colour, bool priority, std::string program)
      : colour_(colour), priority_(priority), writer_(StdoutWriter::instance()) {
    auto note_formatter = std::shared_ptr<spdlog::formatter>(formatter->clone());
    formatter_ = std::move(formatter);
    writer_.set_drop_note([note_formatter, colour, priority, program = std::move(program)](uint64_t n) {
      std::string text = fmt::format("dropped {} log lines: standard output was not read fast enough", n);
      spdlog::details::log_msg msg(program, spdlog::level::warn, text);
      return render(*note_formatter, colour, priority, msg);
    });
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    writer_.push_line(render(*formatter_, colour_, priority_, msg));
  }
  void flush_() override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter> formatter) override { formatter_ = std::move(formatter); }

 private:
  bool colour_;
  bool priority_;
  StdoutWriter& writer_;
};

struct Logging {
  std::mutex mu;
  spdlog::sink_ptr sink;
  LogFilter filter;
  std::string program{LOG_TARGET};
};

Logging& logging() {
  static Logging* l = new Logging();  // never destroyed: loggers outlive main
  return *l;
}

}  // namespace

spdlog::level::level_enum LogFilter::level_for(std::string_view target) const {
  // The most specific directive wins: "overlay::quic" falls back to "overlay".
  std::string_view t = target;
  while (true) {
    if (auto it = targets.find(t); it != targets.end()) return it->second;
    auto pos = t.rfind("::");
    if (pos == std::string_view::npos) break;
    t = t.substr(0, pos);
  }
  return default_level;
}

LogFilter parse_log_filter(std::string_view text, std::vector<std::string>* invalid) {
  LogFilter filter;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    std::string_view directive = trim(
        text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start), WHITE_SPACE);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (directive.empty()) continue;
    auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        filter.default_level = *level;
        continue;
      }
      // A bare target name enables everything for it.
      if (valid_target(directive) && directive.find_first_not_of("0123456789") != std::string_view::npos) {
        filter.targets[std::string(directive)] = spdlog::level::trace;
        continue;
      }
    } else {
      auto target = trim(directive.substr(0, eq), WHITE_SPACE);
      auto level = parse_level(trim(directive.substr(eq + 1), WHITE_SPACE));
      if (level && valid_target(target)) {
        filter.targets[std::string(target)] = *level;
        continue;
      }
    }
    if (invalid) invalid->emplace_back(directive);
  }
  return filter;
}

bool stdout_is_journal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (!stream) return false;
  unsigned long long dev = 0, ino = 0;
  char end = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &end) != 2) return false;
  struct stat st {};
  return ::fstat(STDOUT_FILENO, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool install_logging(std::string_view program, LogOutput output) {
  try {
    auto& l = logging();
    std::lock_guard lock(l.mu);
    l.program = std::string(program);
    const char* no_color = std::getenv("NO_COLOR");
    const bool journal = output == LogOutput::journal_aware && stdout_is_journal();
    const bool colour = !(no_color && *no_color) && !journal;
    auto sink = std::make_shared<QueuedStdoutSink>(
        std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v",
                                                    spdlog::pattern_time_type::utc),
        colour, journal, l.program);
    // Lines logged just before the end still reach standard output, unless
    // nobody reads it: the writer waits for its reader at exit, boundedly.
    l.sink = sink;
    std::vector<std::string> invalid;
    const char* level = std::getenv("SPDLOG_LEVEL");
    l.filter = parse_log_filter(level ? level : "", &invalid);
    for (auto& d : invalid) {
      std::fprintf(stderr, "warning: ignoring invalid log directive '%s' in SPDLOG_LEVEL\n", d.c_str());
    }
    return true;
  } catch (...) {
    return false;
  }
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& l = logging();
  std::lock_guard lock(l.mu);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto sink = l.sink;
  if (!sink) {
    // Logging not installed (unit tests): errors only, to stdout, no colour.
    sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(spdlog::color_mode::never);
    l.sink = sink;
  }
  auto log = std::make_shared<spdlog::logger>(name, sink);
  log->set_level(l.filter.level_for(target));
  log->flush_on(spdlog::level::trace);
  spdlog::register_logger(log);
  return log;
}

std::shared_ptr<spdlog::logger> program_logger() {
  std::string program;
  {
    auto& l = logging();
    std::lock_guard lock(l.mu);
    program = l.program;
  }
  return logger(program);
}

}  // namespace quorvels
