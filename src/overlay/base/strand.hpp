// The strand that an endpoint and everything of it run on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace quorvels::overlay {

using Strand = boost::asio::strand<boost::asio::any_io_executor>;

}  // namespace quorvels::overlay
