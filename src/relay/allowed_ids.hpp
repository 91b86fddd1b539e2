// The endpoint ids a private relay serves (--allowed-ids FILE).
//
// The file lists one endpoint id per line as 64 hexadecimal digits; text
// after '#' is a comment and blank lines are skipped. The list can be read
// again while the relay runs (SIGHUP): a file that fails to read or parse
// leaves the previous list in force.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "identity/endpoint_id.hpp"
#include "platform/error.hpp"

namespace quorvels::relay {

// Parses the file's text into sorted, unique ids; the error names the first
// bad line by its number.
Result<std::vector<EndpointId>> parse_allowed_ids(std::string_view text);

class AllowedIds {
 public:
  explicit AllowedIds(std::string path);

  // Reads the file; on failure the list in force stays as it was. Returns
  // the number of ids now allowed.
  Result<size_t> reload();
  // True when `id` is on the list in force. Safe from any thread.
  bool allows(const EndpointId& id) const;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  mutable std::mutex mu_;
  // Replaced whole on reload, so readers never see half a list.
  std::shared_ptr<const std::vector<EndpointId>> ids_;  // guarded by mu_
};

}  // namespace quorvels::relay
