#pragma once
// What every operation of a session store returns: an awaitable store result.

#include <boost/asio/awaitable.hpp>

#include "quorvantis/session/store_error.hpp"

namespace quorvantis::session {

template <class T>
using StoreFuture = boost::asio::awaitable<StoreResult<T>>;

}  // namespace quorvantis::session
