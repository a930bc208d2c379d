#pragma once
// The bound on concurrently running local processes, shared by every copy of a local provider.
// There is no queue: a caller over the bound is refused at once.

#include <cstddef>
#include <memory>

#include "quorvantis/environment/error.hpp"
#include "quorvantis/base/poisonable_mutex.hpp"

namespace quorvantis::environment {

class LocalExecutionLimiter;

// One running process's share of the bound; released when destroyed.
class LocalExecutionPermit {
 public:
  explicit LocalExecutionPermit(std::shared_ptr<LocalExecutionLimiter> limiter) : limiter_(std::move(limiter)) {}
  LocalExecutionPermit(LocalExecutionPermit&&) noexcept = default;
  LocalExecutionPermit& operator=(LocalExecutionPermit&& other) noexcept;
  LocalExecutionPermit(const LocalExecutionPermit&) = delete;
  LocalExecutionPermit& operator=(const LocalExecutionPermit&) = delete;
  ~LocalExecutionPermit() { release(); }

 private:
  void release();
  std::shared_ptr<LocalExecutionLimiter> limiter_;
};

class LocalExecutionLimiter : public std::enable_shared_from_this<LocalExecutionLimiter> {
 public:
  static constexpr std::size_t kLocalMaxActive = 8;

  static std::shared_ptr<LocalExecutionLimiter> create(std::size_t max_active = kLocalMaxActive) {
    return std::shared_ptr<LocalExecutionLimiter>(new LocalExecutionLimiter(max_active));
  }

  // A permit, or ProviderFailed "local process concurrency limit exhausted (maximum {})".
  EnvironmentResult<LocalExecutionPermit> try_acquire();
  std::size_t max_active() const { return max_active_; }
  // The permits held now (0 when the count cannot be read).
  std::size_t active();

 private:
  friend class LocalExecutionPermit;
  explicit LocalExecutionLimiter(std::size_t max_active) : max_active_(max_active) {}
  const std::size_t max_active_;
  base::PoisonableMutex<std::size_t> active_;
};

}  // namespace quorvantis::environment
