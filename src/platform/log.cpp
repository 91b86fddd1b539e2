#include "platform/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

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
  std::string lower;
  for (char c : s) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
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

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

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

LogFilter parse_log_filter(std::string_view spec, std::vector<std::string>* invalid) {
  LogFilter filter;
  size_t start = 0;
  while (start <= spec.size()) {
    size_t comma = spec.find(',', start);
    std::string_view directive =
        trim(spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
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
      auto target = trim(directive.substr(0, eq));
      auto level = parse_level(trim(directive.substr(eq + 1)));
      if (level && valid_target(target)) {
        filter.targets[std::string(target)] = *level;
        continue;
      }
    }
    if (invalid) invalid->emplace_back(directive);
  }
  return filter;
}

bool install_logging(std::string_view program) {
  try {
    auto& l = logging();
    std::lock_guard lock(l.mu);
    l.program = std::string(program);
    const char* no_color = std::getenv("NO_COLOR");
    auto mode = (no_color && *no_color) ? spdlog::color_mode::never : spdlog::color_mode::always;
    l.sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(mode);
    l.sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(
        "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %n: %v", spdlog::pattern_time_type::utc));
    std::vector<std::string> invalid;
    const char* spec = std::getenv("SPDLOG_LEVEL");
    l.filter = parse_log_filter(spec ? spec : "", &invalid);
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
