#include "pairing/pairing.hpp"

namespace quorvels {

std::string Pairing::encode(const Pairing&) { return {}; }

Result<Pairing> Pairing::parse(std::string_view) { return Error("pairing codes are not supported yet"); }

}  // namespace quorvels
