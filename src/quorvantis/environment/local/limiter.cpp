#include "quorvantis/environment/local_limiter.hpp"

#include <fmt/format.h>

namespace quorvantis::environment {

LocalExecutionPermit& LocalExecutionPermit::operator=(LocalExecutionPermit&& other) noexcept {
  if (this != &other) {
    release();
    limiter_ = std::move(other.limiter_);
  }
  return *this;
}

void LocalExecutionPermit::release() {
  if (!limiter_) return;
  if (auto active = limiter_->active_.lock()) {
    if (**active > 0) --**active;
  }
  limiter_.reset();
}

EnvironmentResult<LocalExecutionPermit> LocalExecutionLimiter::try_acquire() {
  auto active = active_.lock();
  if (!active) return std::unexpected(EnvironmentError::provider_failed(std::string(kPoisonedLockMessage)));
  if (**active >= max_active_) {
    return std::unexpected(EnvironmentError::provider_failed(
        fmt::format("local process concurrency limit exhausted (maximum {})", max_active_)));
  }
  ++**active;
  return LocalExecutionPermit(shared_from_this());
}

std::size_t LocalExecutionLimiter::active() {
  auto active = active_.lock();
  return active ? **active : 0;
}

}  // namespace quorvantis::environment
