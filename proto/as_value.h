// The completion token of every awaited socket, descriptor and timer
// operation: errors come back as values, so that a failed read, write or
// wait is an ordinary result rather than an exception.
#pragma once

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace zelvo {

inline constexpr auto kAsValue = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace zelvo
