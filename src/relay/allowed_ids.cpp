/*
 * Turns the list's text into a sorted vector of ids and answers membership by binary search in it.
 * A reload reads and parses without the lock, then swaps a shared pointer under it; a lookup
 * copies that pointer under the same lock and searches after releasing it. Until a first reload
 * succeeds the list is empty, so every id is refused.
 */
#include "relay/allowed_ids.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace quorvels::relay {

namespace {

constexpr size_t MAX_FILE_BYTES = 16 * 1024 * 1024;

bool is_hex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

Result<std::vector<EndpointId>> parse_allowed_ids(std::string_view text) {
  std::vector<EndpointId> ids;
  size_t number = 0;
  while (!text.empty()) {
    // Blank and comment lines count too, so the number in an error matches the line in the file.
    ++number;
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    // Without a '#', find gives npos and substr keeps the whole line. Trimming '\r' lets files
    // with CRLF line ends parse.
    line = trim(line.substr(0, line.find('#')), " \t\r");
    if (line.empty()) continue;
    if (line.size() != 64 || !is_hex(line)) {
      return Error(fmt::format("line {}: expected an endpoint id of 64 hexadecimal digits, got '{}'", number,
                               printable(line.substr(0, 80))));
    }
    auto id = EndpointId::from_text(ascii_lower(line));
    if (!id) return std::move(id).error().context(fmt::format("line {}", number));
    ids.push_back(*id);
  }
  // std::unique drops only adjacent duplicates, so the sort must come first; allows() also relies
  // on this order.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

AllowedIds::AllowedIds(std::string path)
    : path_(std::move(path)), ids_(std::make_shared<const std::vector<EndpointId>>()) {}

Result<size_t> AllowedIds::reload() {
  std::ifstream in(path_, std::ios::binary);
  if (!in) return Error(fmt::format("cannot open the allowed ids file {}", path_));
  std::ostringstream buffer;
  // An empty file sets failbit on buffer, not on in, so it loads as an empty list and reload()
  // returns 0.
  buffer << in.rdbuf();
  if (in.bad()) return Error(fmt::format("cannot read the allowed ids file {}", path_));
  std::string text = std::move(buffer).str();
  if (text.size() > MAX_FILE_BYTES) return Error(fmt::format("the allowed ids file {} is larger than 16 MiB", path_));
  auto parsed = parse_allowed_ids(text);
  if (!parsed) return std::move(parsed).error().context(fmt::format("in the allowed ids file {}", path_));
  auto list = std::make_shared<const std::vector<EndpointId>>(std::move(*parsed));
  // Taken before the move below, which leaves list null.
  size_t n = list->size();
  std::lock_guard lock(mu_);
  ids_ = std::move(list);
  return n;
}

bool AllowedIds::allows(const EndpointId& id) const {
  // This reference keeps the vector alive if a reload replaces ids_ during the search.
  std::shared_ptr<const std::vector<EndpointId>> ids;
  {
    std::lock_guard lock(mu_);
    ids = ids_;
  }
  return std::binary_search(ids->begin(), ids->end(), id);
}

}  // namespace quorvels::relay
