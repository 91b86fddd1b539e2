/*
 * Lays out an error chain as text, outermost message first, passing each cause through
 * append_indented so that its continuation lines align.
 */
#include "platform/report.hpp"

#include <fmt/format.h>

namespace quorvels {

namespace {

// Appends `text` with every line after the first indented by `indent`.
void append_indented(std::string& out, const std::string& text, const std::string& indent) {
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    // start is 0 only on the first line, whose prefix the caller has already written.
    if (start != 0) out += indent;
    out.append(text, start, nl == std::string::npos ? std::string::npos : nl - start);
    out += '\n';
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
}

}  // namespace

std::string format_error_report(const Error& error) {
  const auto& chain = error.chain();
  std::string out = "Error: ";
  out += chain.front();
  out += '\n';
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  const bool numbered = chain.size() > 2;
  for (size_t i = 1; i < chain.size(); ++i) {
    // Numbering starts at 0 below the outermost message; "0: " padded this way takes seven
    // characters, so continuation lines get seven spaces.
    std::string prefix = numbered ? fmt::format("{:>5}: ", i - 1) : std::string(4, ' ');
    out += prefix;
    append_indented(out, chain[i], std::string(prefix.size(), ' '));
  }
  return out;
}

}  // namespace quorvels
