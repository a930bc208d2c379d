#include "quorvantis/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "quorvantis/async/completion_hop.hpp"
#include "quorvantis/async/worker_executor.hpp"

namespace quorvantis::async {

namespace {
constexpr const char* kTaskCancelled = "task was cancelled";
constexpr const char* kTaskFailed = "task failed: {}";
}  // namespace

std::string JoinError::display() const {
  return kind_ == Kind::cancelled ? kTaskCancelled : fmt::format(fmt::runtime(kTaskFailed), message_);
}

namespace detail {

// The task's steps run one at a time on its strand. A worker of the runtime runs one step at a time
// already: a strand there would only cost an allocation and a second queue per task.
TaskCore::TaskCore(const Executor& executor)
    : strand_(is_worker_executor(executor) ? executor : asio::make_strand(executor)) {}

// The watch holds the task until the task lets it go when it finishes; a wake-up already on its way
// then finds the task finished.
void TaskCore::cancel_on(std::shared_ptr<CallCancellation> call) {
  // Set first: a wake-up may run on the strand before `watch` returns.
  call_ = std::move(call);
  call_->watch_ = call_->event_.watch(asio::bind_executor(strand_, [self = shared_from_this()](ErrorCode) {
    CallCancellation& call = *self->call_;
    if (!call.armed_ || self->is_finished()) return;
    call.fired_ = true;
    self->signal_.emit(asio::cancellation_type::terminal);
  }));
}

// The completion does nothing, so a body that ends at once need not queue it (completion_hop.hpp).
void TaskCore::start(asio::awaitable<void> body) {
  asio::co_spawn(strand_, run_then_hop(std::move(body)),
                 asio::bind_cancellation_slot(signal_.slot(), [self = shared_from_this()](std::exception_ptr) {}));
}

void TaskCore::abort() {
  if (abort_requested_.exchange(true)) return;
  // The signal belongs to the task's strand, like every step of the task.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->call_) self->call_->aborted_ = true;
    if (!self->is_finished()) self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

JoinError TaskCore::error_from(std::exception_ptr error) const {
  if (abort_requested_.load()) return JoinError::cancelled();
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return JoinError::failed(e.what());
  } catch (...) {
    return JoinError::failed("unknown exception");
  }
}

void TaskCore::finish() {
  // The watch holds this task (and work on its executor): let go of both.
  if (call_) {
    call_->event_.unwatch(call_->watch_);
    call_->watch_.reset();
  }
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    waiters_.wake_all();
  }
  if (on_finish) on_finish();
}

}  // namespace detail
}  // namespace quorvantis::async
