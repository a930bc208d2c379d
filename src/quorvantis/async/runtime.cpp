#include "quorvantis/async/runtime.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>

#include "quorvantis/async/after_fork.hpp"
#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/worker_executor.hpp"

namespace quorvantis::async {

namespace asio = boost::asio;

namespace {

constexpr const char* kStartFailed = "failed to start runtime: {}";
constexpr const char* kInitFailed = "failed to initialize runtime";

// This process's runtime: a forked child builds its own, as the parent's threads are gone there.
PerProcess<Runtime> runtime_cell;
// The io_context of the worker thread this is, or null off the workers; with the runtime it
// belongs to, which a forked child's one thread (maybe a worker of its parent) no longer serves.
thread_local boost::asio::io_context* worker_context = nullptr;
thread_local const Runtime* worker_runtime = nullptr;
// The workers' contexts, for `detail::is_worker_executor`; set once as the runtime starts.
std::array<std::atomic<const boost::asio::io_context*>, kRuntimeWorkerThreads> worker_contexts{};

}  // namespace

std::string RuntimeError::display() const {
  return kind_ == Kind::start_failed ? fmt::format(fmt::runtime(kStartFailed), detail_) : kInitFailed;
}

void name_runtime_thread() { pthread_setname_np(pthread_self(), kRuntimeThreadName); }

bool on_runtime_worker() { return worker_runtime != nullptr && worker_runtime == runtime_cell.made(); }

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
  if (worker_runtime == this) return worker_context->get_executor();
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

std::expected<Runtime*, RuntimeError> Runtime::start() {
  auto impl = std::make_unique<Runtime::Impl>();
  for (std::size_t i = 0; i < kRuntimeWorkerThreads; ++i) {
    worker_contexts[i].store(&impl->workers[i].context, std::memory_order_release);
  }
  // Never destroyed: worker threads may still run while the process exits.
  auto* runtime = new Runtime(std::move(impl), std::make_unique<BlockingPool>());
  try {
    for (auto& worker : runtime->impl_->workers) {
      std::thread thread([context = &worker.context, runtime] {
        worker_context = context;
        worker_runtime = runtime;
        context->run();
      });
      // Named here rather than by the thread itself: the name is there as soon as the runtime is,
      // not once the new thread first gets to run.
      pthread_setname_np(thread.native_handle(), kRuntimeThreadName);
      thread.detach();
    }
  } catch (const std::system_error& error) {
    // Threads already started keep the (leaked) runtime; they idle forever.
    return std::unexpected(RuntimeError::start_failed(error.code().message()));
  }
  return runtime;
}

std::expected<Runtime*, RuntimeError> try_shared_runtime() {
  std::optional<RuntimeError> failed;
  // What a parent's workers and pool ran is left to them: in a forked child it is leaked, never
  // destroyed, and the child starts threads of its own.
  Runtime* runtime = runtime_cell.get([&](Runtime*) -> Runtime* {
    auto built = Runtime::start();
    if (built) return *built;
    failed = std::move(built.error());
    return nullptr;
  });
  if (runtime) return runtime;
  return std::unexpected(failed ? std::move(*failed) : RuntimeError::init_failed());
}

Runtime& shared_runtime() {
  auto runtime = try_shared_runtime();
  if (!runtime) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                        runtime.error().display());
  return **runtime;
}

}  // namespace quorvantis::async
