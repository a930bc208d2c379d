#include "quorvantis/async/runtime.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/worker_executor.hpp"

namespace quorvantis::async {

namespace asio = boost::asio;

namespace {

constexpr const char* kStartFailed = "failed to start runtime: {}";
constexpr const char* kInitFailed = "failed to initialize runtime";

std::atomic<Runtime*> runtime_cell{nullptr};
// The io_context of the worker thread this is, or null off the workers.
thread_local boost::asio::io_context* worker_context = nullptr;
std::mutex runtime_build_mutex;
// The workers' contexts, for `detail::is_worker_executor`; set once as the runtime starts.
std::array<std::atomic<const boost::asio::io_context*>, kRuntimeWorkerThreads> worker_contexts{};

}  // namespace

std::string RuntimeError::display() const {
  return kind_ == Kind::start_failed ? fmt::format(fmt::runtime(kStartFailed), detail_) : kInitFailed;
}

void name_runtime_thread() { pthread_setname_np(pthread_self(), kRuntimeThreadName); }

bool on_runtime_worker() { return worker_context != nullptr; }

// One single-threaded io_context per worker. A task spawned on a worker stays on that worker, with
// everything it awaits: its steps then find their memory in that thread's caches and allocator, and
// no step wakes another thread. Work from outside the workers is spread over them in turn.
struct Runtime::Impl {
  struct Worker {
    asio::io_context context{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  };
  std::array<Worker, kRuntimeWorkerThreads> workers;
  std::atomic<std::size_t> next{0};
};

Runtime::Runtime(std::unique_ptr<Impl> impl, std::unique_ptr<BlockingPool> blocking)
    : impl_(std::move(impl)), blocking_(std::move(blocking)) {}

asio::any_io_executor Runtime::executor() const {
  if (worker_context) return worker_context->get_executor();
  const std::size_t turn = impl_->next.fetch_add(1, std::memory_order_relaxed);
  return impl_->workers[turn % kRuntimeWorkerThreads].context.get_executor();
}

asio::any_io_executor Runtime::worker_executor(std::size_t index) const {
  return impl_->workers[index % kRuntimeWorkerThreads].context.get_executor();
}

namespace detail {

bool is_worker_executor(const asio::any_io_executor& executor) {
  const auto* target = executor.target<asio::io_context::executor_type>();
  if (!target) return false;
  const asio::io_context* context = &target->context();
  for (const auto& worker : worker_contexts) {
    if (worker.load(std::memory_order_acquire) == context) return true;
  }
  return false;
}

}  // namespace detail

std::expected<Runtime*, RuntimeError> try_shared_runtime() {
  if (Runtime* runtime = runtime_cell.load(std::memory_order_acquire)) return runtime;
  std::lock_guard lock(runtime_build_mutex);
  if (Runtime* runtime = runtime_cell.load(std::memory_order_acquire)) return runtime;

  auto impl = std::make_unique<Runtime::Impl>();
  for (std::size_t i = 0; i < kRuntimeWorkerThreads; ++i) {
    worker_contexts[i].store(&impl->workers[i].context, std::memory_order_release);
  }
  try {
    for (auto& worker : impl->workers) {
      std::thread thread([context = &worker.context] {
        worker_context = context;
        context->run();
      });
      // Named here rather than by the thread itself: the name is there as soon as the runtime is,
      // not once the new thread first gets to run.
      pthread_setname_np(thread.native_handle(), kRuntimeThreadName);
      thread.detach();
    }
  } catch (const std::system_error& error) {
    // Threads already started keep the (leaked) context; they idle forever.
    impl.release();
    return std::unexpected(RuntimeError::start_failed(error.code().message()));
  }
  // Never destroyed: worker threads may still run while the process exits.
  auto* runtime = new Runtime(std::move(impl), std::make_unique<BlockingPool>());
  runtime_cell.store(runtime, std::memory_order_release);
  if (Runtime* stored = runtime_cell.load(std::memory_order_acquire)) return stored;
  return std::unexpected(RuntimeError::init_failed());
}

Runtime& shared_runtime() {
  auto runtime = try_shared_runtime();
  if (!runtime) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        runtime.error().display());
  return **runtime;
}

}  // namespace quorvantis::async
