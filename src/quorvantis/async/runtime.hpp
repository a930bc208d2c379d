#pragma once
// The process-wide asynchronous runtime: 4 worker threads, each driving an io_context of its own, plus
// a blocking pool, built on first use and never shut down (it is leaked on purpose, so no destructor races
// with threads still running at exit), and built afresh in a forked child. Every thread it starts is
// named "quorvantis-py".

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace quorvantis::async {

inline constexpr const char* kRuntimeThreadName = "quorvantis-py";
inline constexpr std::size_t kRuntimeWorkerThreads = 4;

class RuntimeError {
 public:
  enum class Kind { start_failed, init_failed };

  static RuntimeError start_failed(std::string os_error) { return {Kind::start_failed, std::move(os_error)}; }
  static RuntimeError init_failed() { return {Kind::init_failed, {}}; }

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  RuntimeError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

class BlockingPool;

class Runtime {
 public:
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // On a worker, that worker's executor (what is spawned there stays there); elsewhere, each
  // worker's in turn.
  boost::asio::any_io_executor executor() const;
  // The executor of worker `index` (below kRuntimeWorkerThreads), for callers that place their
  // work themselves.
  boost::asio::any_io_executor worker_executor(std::size_t index) const;
  BlockingPool& blocking() const { return *blocking_; }

 private:
  friend std::expected<Runtime*, RuntimeError> try_shared_runtime();
  // A new runtime with its workers started; once per process (a forked child starts its own).
  static std::expected<Runtime*, RuntimeError> start();
  struct Impl;
  Runtime(std::unique_ptr<Impl> impl, std::unique_ptr<BlockingPool> blocking);
  std::unique_ptr<Impl> impl_;
  std::unique_ptr<BlockingPool> blocking_;
};

// The shared runtime, built on first use; concurrent first calls build it once. A forked child
// builds one of its own on its first call: its parent's threads are gone there.
std::expected<Runtime*, RuntimeError> try_shared_runtime();

// The shared runtime for code that already runs on it or cannot report the failure; a runtime that
// cannot start is fatal there (std::system_error).
Runtime& shared_runtime();

// Names the calling thread "quorvantis-py".
void name_runtime_thread();

// True on the runtime's worker threads (not on the blocking pool's, which come and go), and only in
// the process that started them.
bool on_runtime_worker();

}  // namespace quorvantis::async
