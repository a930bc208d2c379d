#include "quorvantis/async/after_fork.hpp"

#include <pthread.h>

#include <new>

namespace quorvantis::async {

namespace {

std::atomic<std::uint64_t> generation{0};

// Static storage, so the child's handler makes the mutex anew without allocating: it also runs in
// children that are about to exec, where only the simplest steps are safe.
alignas(std::recursive_mutex) unsigned char mutex_storage[sizeof(std::recursive_mutex)];
std::recursive_mutex* mutex = new (mutex_storage) std::recursive_mutex();

// Runs in the child, on its one thread, before fork() returns there.
void in_forked_child() {
  mutex = new (mutex_storage) std::recursive_mutex();
  generation.fetch_add(1, std::memory_order_release);
}

}  // namespace

std::uint64_t fork_generation() noexcept {
  // Installed before any value is made, so before any thread it serves exists: a fork before that
  // leaves nothing behind.
  static const bool installed = ::pthread_atfork(nullptr, nullptr, in_forked_child) == 0;
  (void)installed;
  return generation.load(std::memory_order_acquire);
}

namespace detail {

std::recursive_mutex& per_process_mutex() noexcept { return *mutex; }

}  // namespace detail

}  // namespace quorvantis::async
