// Overlay tests log through the program's own set-up, so SPDLOG_LEVEL
// (for example "overlay=debug") shows what the endpoints did.
#include "platform/log.hpp"

namespace {
const bool installed = quorvels::install_logging();
}  // namespace
