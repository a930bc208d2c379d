#pragma once
// A forked child has only the thread that forked: every thread the engine started is gone there,
// while the objects that lead to them remain, with mutexes those threads may hold for good. So a
// component that owns threads keeps what they serve (the threads' context, their queues and locks)
// in a `PerProcess`: the first use in a child forked since makes a fresh value and starts its
// threads afresh, and the parent's value is left as it was. It is leaked, not destroyed: destroying
// what vanished threads owned (an io_context they ran, a lock they held) can hang or crash.

#include <atomic>
#include <cstdint>
#include <mutex>

namespace quorvantis::async {

// The forks between the process that first asked and this one: 0 there, one more in each child
// forked since. Counted by a fork handler, installed by the first call.
std::uint64_t fork_generation() noexcept;

namespace detail {

// Held while a per-process value is made; made anew in each forked child, whatever the parent's
// threads left it in.
std::recursive_mutex& per_process_mutex() noexcept;

}  // namespace detail

template <typename T>
class PerProcess {
 public:
  PerProcess() = default;
  // Holding `value`, made in this process.
  explicit PerProcess(T* value) : value_(value), generation_(fork_generation()) {}
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  // This process's value, made by `make(inherited)` on its first use here. `inherited` is the
  // value of the process this one was forked from, or null: `make` may read what no thread could
  // be changing there (plain fields, a file descriptor), but must not lock or destroy it. `make`
  // returns null when it cannot make the value now (nothing is kept, the next call tries again).
  template <typename Make>
  T* get(Make&& make) {
    const std::uint64_t generation = fork_generation();
    if (generation_.load(std::memory_order_acquire) == generation) return value_.load(std::memory_order_relaxed);
    std::lock_guard lock(detail::per_process_mutex());
    if (generation_.load(std::memory_order_relaxed) == generation) return value_.load(std::memory_order_relaxed);
    T* made = make(value_.load(std::memory_order_relaxed));
    if (!made) return nullptr;
    value_.store(made, std::memory_order_relaxed);
    generation_.store(generation, std::memory_order_release);
    return made;
  }

  T* get() {
    return get([](T*) { return new T(); });
  }

  // This process's value if it was made here, else null; makes nothing.
  T* made() const {
    if (generation_.load(std::memory_order_acquire) != fork_generation()) return nullptr;
    return value_.load(std::memory_order_relaxed);
  }

 private:
  std::atomic<T*> value_{nullptr};
  std::atomic<std::uint64_t> generation_{~std::uint64_t{0}};
};

}  // namespace quorvantis::async
