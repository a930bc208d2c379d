#pragma once
// A mutex over a value that remembers a task failing while it held it. A guard destroyed while an
// exception unwinds marks the mutex poisoned for good; every later lock answers nothing, so no
// operation goes on over state a failed task may have left half-changed. Callers turn the refusal
// into their own error, with `kPoisonedLockMessage` as its text.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace quorvantis::base {

inline constexpr std::string_view kPoisonedLockMessage = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ == nullptr) return;
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true, std::memory_order_release);
      owner_->mutex_.unlock();
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonableMutex;
    explicit Guard(PoisonableMutex* owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
    PoisonableMutex* owner_;
    int exceptions_;
  };

  PoisonableMutex() = default;
  explicit PoisonableMutex(T value) : value_(std::move(value)) {}
  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Waits for the mutex; nothing once it is poisoned.
  std::optional<Guard> lock() {
    mutex_.lock();
    if (poisoned_.load(std::memory_order_acquire)) {
      mutex_.unlock();
      return std::nullopt;
    }
    return Guard(this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace quorvantis::base
