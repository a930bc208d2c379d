#include "quorvantis/agent/handles/bound_stream.hpp"

#include <utility>

#include "quorvantis/async/task.hpp"
#include "quorvantis/async/unabandoned_task.hpp"
#include "quorvantis/context/state_export.hpp"

namespace quorvantis::agent {

namespace {

namespace asio = boost::asio;

using Record = stream::AgentStreamRecord;

// Gives the lease back however the finish ends, an abort included. Only the finish that took the
// handle holds it: one that found the slot empty, or was dropped while waiting for it, leaves the
// session busy for the run another finish still has.
struct LeaseRelease {
  LeasePtr lease;
  ~LeaseRelease() {
    if (lease) lease->release();
  }
};

// Holds the slot's lock while it waits, so pending receives are served in turn.
asio::awaitable<std::optional<Record>> receive(std::shared_ptr<async::Mutex<std::optional<AgentStreamHandle>>> slot) {
  auto guard = co_await slot->lock();
  if (!*guard) co_return std::nullopt;
  auto next = (*guard)->receiver.recv();
  co_return co_await std::move(next);
}

asio::awaitable<context::ResumableState> export_live_state(std::shared_ptr<LiveRunState> state) {
  auto context = co_await state->context.lock();
  co_return context::export_full_state(*context);
}

// Takes the handle out of the slot; none once a finish took it.
asio::awaitable<std::optional<AgentStreamHandle>> take_handle(async::Mutex<std::optional<AgentStreamHandle>>& slot) {
  auto guard = co_await slot.lock();
  std::optional<AgentStreamHandle> handle = std::move(*guard);
  guard->reset();
  co_return handle;
}

}  // namespace

std::string_view refusal_text(BoundStreamRefusal refusal) {
  switch (refusal) {
    case BoundStreamRefusal::busy:
      return kStreamBusy;
    case BoundStreamRefusal::not_resumable:
      return kStreamNotResumable;
  }
  return kStreamBusy;
}

std::string BoundStreamError::display() const {
  switch (kind_) {
    case Kind::already_completed:
      return std::string(kStreamAlreadyCompleted);
    case Kind::stream:
      return stream_error()->display();
    case Kind::durability:
      return durability_error()->display();
    case Kind::task_failed:
      return std::get<std::string>(error_);
  }
  return {};
}

BoundStream::BoundStream(AgentStreamHandle handle, Binding binding)
    : slot_(std::make_shared<HandleSlot>()),
      controller_(handle.controller()),
      options_(handle.options),
      binding_(std::move(binding)) {
  auto guard = slot_->try_lock();
  **guard = std::move(handle);
}

std::shared_ptr<BoundStream> BoundStream::of_session(SessionStream stream) {
  Binding binding{stream.session(), stream.lease(), std::nullopt};
  return std::shared_ptr<BoundStream>(new BoundStream(std::move(stream).take(), std::move(binding)));
}

std::shared_ptr<BoundStream> BoundStream::of_runtime(AgentStreamHandle handle,
                                                     durable::AgentRuntimeStreamFinish finish) {
  return std::shared_ptr<BoundStream>(new BoundStream(std::move(handle), Binding{nullptr, nullptr, std::move(finish)}));
}

BoundStream::~BoundStream() {
  if (!detached_.load()) controller_.interrupt();
  if (binding_.lease) binding_.lease->release();
}

// ---- records ----

asio::awaitable<std::optional<Record>> BoundStream::recv() const { return receive(slot_); }

bool BoundStream::answers_now() const {
  if (detached_.load()) return true;
  auto guard = slot_->try_lock();
  return guard && **guard && (**guard)->receiver.is_ready();
}

std::expected<Record, RecvNow> BoundStream::try_recv() {
  if (detached_.load()) return std::unexpected(RecvNow::ended);
  auto guard = slot_->try_lock();
  if (!guard || !**guard || !(**guard)->receiver.is_ready()) return std::unexpected(RecvNow::must_wait);
  auto record = (**guard)->receiver.try_recv();
  // Ready yet nothing queued: the queue has ended.
  if (!record) return std::unexpected(RecvNow::ended);
  return std::move(*record);
}

std::expected<void, BoundStreamRefusal> BoundStream::close_receiver() {
  auto guard = slot_->try_lock();
  if (!guard) return std::unexpected(BoundStreamRefusal::busy);
  if (**guard) (**guard)->close_receiver();
  return {};
}

// ---- status and state ----

std::expected<AgentStreamStatusSnapshot, BoundStreamRefusal> BoundStream::status() const {
  auto guard = slot_->try_lock();
  if (!guard) return std::unexpected(BoundStreamRefusal::busy);
  if (**guard) return (**guard)->status().snapshot();
  const bool cancel_requested = controller_.cancel_requested();
  const auto live_state = run_ended_.load()  ? AgentStreamLiveState::closed
                          : cancel_requested ? AgentStreamLiveState::cancelling
                                             : AgentStreamLiveState::active;
  return AgentStreamStatus{controller_.state()->current_error(), options_, 0, cancel_requested, true, live_state}
      .snapshot();
}

asio::awaitable<context::ResumableState> BoundStream::recoverable_state() const {
  return export_live_state(controller_.state());
}

std::expected<LeasedSession, BoundStreamRefusal> BoundStream::resume_target() const {
  if (!binding_.session) return std::unexpected(BoundStreamRefusal::not_resumable);
  return LeasedSession{binding_.session, binding_.lease ? binding_.lease->state() : nullptr};
}

// ---- finish ----

std::optional<BoundStreamError> BoundStream::finish_refusal() const {
  if (detached_.load()) return BoundStreamError::already_completed();
  return std::nullopt;
}

asio::awaitable<BoundStream::Finished> BoundStream::finish_run(AgentStreamHandle handle) {
  if (binding_.runtime) {
    auto finishing = binding_.runtime->finish(std::move(handle));
    auto finished = co_await std::move(finishing);
    run_ended_.store(true);
    if (!finished) co_return std::unexpected(BoundStreamError::durability(std::move(finished.error())));
    co_return std::move(*finished);
  }
  std::optional<std::expected<AgentLiveStreamResult, AgentStreamError>> finished;
  if (binding_.session) {
    auto finishing = finish_session_stream(binding_.session, std::move(handle));
    finished = co_await std::move(finishing);
  } else {
    auto joining = std::move(handle).join();
    finished = co_await std::move(joining);
  }
  run_ended_.store(true);
  if (!*finished) co_return std::unexpected(BoundStreamError::stream(std::move(finished->error())));
  co_return std::move((*finished)->stream_result);
}

asio::awaitable<BoundStream::Finished> BoundStream::finish_taken(std::shared_ptr<BoundStream> stream,
                                                                AgentStreamHandle handle) {
  LeaseRelease release{stream->binding_.lease};
  handle.close_receiver();
  auto finishing = stream->finish_run(std::move(handle));
  co_return co_await std::move(finishing);
}

// The wait must not cancel the finish: a finish dropped half-way would leave the run going with
// nobody to write its outcome into the session or runtime, and the lease given back while it still
// runs. So the finish is a task of its own, and a caller who gives up interrupts the run, as
// dropping an unfinished stream does.
asio::awaitable<BoundStream::Finished> BoundStream::finish(std::shared_ptr<BoundStream> stream) {
  if (auto refused = stream->finish_refusal()) co_return std::unexpected(std::move(*refused));
  auto taking = take_handle(*stream->slot_);
  auto handle = co_await std::move(taking);
  if (!handle) co_return std::unexpected(BoundStreamError::already_completed());
  auto finishing = async::run_unless_given_up(finish_taken(stream, std::move(*handle)),
                                              [stream](const async::AbortHandle&) {
                                                if (!stream->run_ended_.load()) stream->controller_.interrupt();
                                              });
  auto finished = co_await std::move(finishing);
  if (!finished) co_return std::unexpected(BoundStreamError::task_failed(finished.error().display()));
  co_return std::move(*finished);
}

asio::awaitable<void> BoundStream::finish_detached(std::shared_ptr<BoundStream> stream) {
  auto taking = take_handle(*stream->slot_);
  auto handle = co_await std::move(taking);
  if (!handle) co_return;
  auto finishing = finish_taken(std::move(stream), std::move(*handle));
  (void)(co_await std::move(finishing));
}

void BoundStream::detach(const std::shared_ptr<BoundStream>& stream, const asio::any_io_executor& executor) {
  stream->detached_.store(true);
  (void)async::spawn(executor, finish_detached(stream));
}

}  // namespace quorvantis::agent
