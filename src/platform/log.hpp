// Logging: one line per event on standard output, filtered per target.
//
// Once installed, logging never waits for standard output: lines go through
// the bounded queue of the standard output writer (stdout_writer.hpp), in
// order with the program's own output; when the reader does not keep up,
// new lines are dropped and a later line says how many.
//
// The filter comes from SPDLOG_LEVEL, read once by `install_logging`: comma
// separated directives, each a level ("warn") or a target and a level
// ("quorvels_remote=debug"). Invalid directives are reported on standard error
// and ignored. Without any valid directive only errors are shown.
#pragma once

#include <spdlog/spdlog.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvels {

// The target of the program's own events.
inline constexpr std::string_view LOG_TARGET = "quorvels_remote";

struct LogFilter {
  spdlog::level::level_enum default_level = spdlog::level::err;
  std::map<std::string, spdlog::level::level_enum, std::less<>> targets;

  spdlog::level::level_enum level_for(std::string_view target) const;
};

// Parses the directives; each invalid one is appended to `invalid`.
LogFilter parse_log_filter(std::string_view text, std::vector<std::string>* invalid);

// Whether log lines follow where standard output leads. `journal_aware`:
// when standard output is the journal's stream (the device and inode that
// JOURNAL_STREAM names, as systemd sets it for a service), lines carry no
// colour and start with their syslog priority ("<3>" for an error), which
// journald stores as the line's priority.
enum class LogOutput { plain, journal_aware };

// True when standard output is the stream JOURNAL_STREAM names.
bool stdout_is_journal();

// Installs the stdout sink, colour choice and filter, and names the program
// whose own events (and tasks that failed) are logged under `program`. Safe
// to call once per process, before any logger is used.
bool install_logging(std::string_view program = LOG_TARGET, LogOutput output = LogOutput::plain);

// The logger of the program's own events: LOG_TARGET unless install_logging
// named another program.
std::shared_ptr<spdlog::logger> program_logger();

// The logger for `target`, created on first use with the installed filter.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

}  // namespace quorvels
