#pragma once
// Whether an executor is one of the shared runtime's workers: for code inside `async` that may skip
// what only a context run by several threads needs.

#include <boost/asio/any_io_executor.hpp>

namespace quorvantis::async::detail {

// True when `executor` is one of the runtime's workers: a context one thread runs, so everything
// handed to it runs one step at a time without a strand.
bool is_worker_executor(const boost::asio::any_io_executor& executor);

}  // namespace quorvantis::async::detail
