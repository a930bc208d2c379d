#include "quorvantis/async/renewal_thread.hpp"

#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "quorvantis/async/after_fork.hpp"
#include "quorvantis/async/runtime.hpp"

namespace quorvantis::async {

namespace asio = boost::asio;

namespace {

struct RenewalThread {
  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
};

// Leaked on purpose, as the runtime is: the thread may still run while the process exits. A forked
// child starts its own: the parent's thread is gone there.
PerProcess<RenewalThread> renewal_thread;

// The one place the thread is started; null when no thread can be.
RenewalThread* start_renewal_thread() {
  auto made = std::make_unique<RenewalThread>();
  try {
    std::thread thread([context = &made->context] { context->run(); });
    pthread_setname_np(thread.native_handle(), kRenewalThreadName);
    thread.detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  return made.release();
}

}  // namespace

asio::any_io_executor renewal_executor() {
  RenewalThread* thread = renewal_thread.get([](RenewalThread*) { return start_renewal_thread(); });
  // Without a thread of their own the renewals share the workers, as any task does.
  if (!thread) return shared_runtime().executor();
  return thread->context.get_executor();
}

}  // namespace quorvantis::async
