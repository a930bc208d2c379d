#pragma once
// The renewal thread: one process-long thread, "quorvantis-live", driving an io_context of its
// own, for the timed renewals that show a run's owner is alive (leases, runs no lease holds). They
// must go on while every worker is held: a plain model callable or tool may block all four for
// minutes. What runs here only waits and hands its work on (a store's renewal goes to the blocking
// pool, which resumes it here), so nothing on this thread ever blocks it.

#include <boost/asio/any_io_executor.hpp>

namespace quorvantis::async {

inline constexpr const char* kRenewalThreadName = "quorvantis-live";

// The renewal thread's executor; the thread starts on the first call, and only there.
boost::asio::any_io_executor renewal_executor();

}  // namespace quorvantis::async
