#pragma once
// A live run bound to what its finish writes it into: a durable runtime, a session (holding the
// session's lease), or neither, when the run is only joined. Its holder receives the run's records
// one at a time, reads its status, finishes it exactly once (waiting for it, or in the background
// after `detach`) and reads its live state; the run's controller outlives the handle.
//
// The handle sits in a slot behind an asynchronous mutex until a finish takes it out: a receive
// holds the slot while it waits, so receives are served in turn and `status` and `close_receiver`,
// which only try the slot, are refused as busy meanwhile.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/agent/session/runs.hpp"
#include "quorvantis/async/mutex.hpp"
#include "quorvantis/context/resumable_state.hpp"

namespace quorvantis::agent {

inline constexpr std::string_view kStreamBusy = "stream is busy";
inline constexpr std::string_view kStreamAlreadyCompleted = "stream has already completed";
inline constexpr std::string_view kStreamNotResumable = "stream is not bound to a resumable session";

// Why a call that answers at once was refused: the slot was held (`kStreamBusy`), or a resume was
// asked of a stream bound to no session (`kStreamNotResumable`).
enum class BoundStreamRefusal : std::uint8_t { busy, not_resumable };
std::string_view refusal_text(BoundStreamRefusal refusal);

// How a finish fails: refused (a finish took the handle already, or the stream was detached), the
// bound runtime's failure, the run's own, or the finish's task failing as a bug would.
class BoundStreamError {
 public:
  enum class Kind : std::uint8_t { already_completed, stream, durability, task_failed };

  static BoundStreamError already_completed() { return BoundStreamError(Kind::already_completed, std::monostate{}); }
  static BoundStreamError stream(AgentStreamError error) { return BoundStreamError(Kind::stream, std::move(error)); }
  static BoundStreamError durability(durable::AgentDurabilityError error) {
    return BoundStreamError(Kind::durability, std::move(error));
  }
  static BoundStreamError task_failed(std::string text) { return BoundStreamError(Kind::task_failed, std::move(text)); }

  Kind kind() const { return kind_; }
  // Set for `stream` only.
  const AgentStreamError* stream_error() const { return std::get_if<AgentStreamError>(&error_); }
  // Set for `durability` only.
  const durable::AgentDurabilityError* durability_error() const {
    return std::get_if<durable::AgentDurabilityError>(&error_);
  }
  std::string display() const;

 private:
  using Error = std::variant<std::monostate, AgentStreamError, durable::AgentDurabilityError, std::string>;
  BoundStreamError(Kind kind, Error error) : kind_(kind), error_(std::move(error)) {}
  Kind kind_;
  Error error_;
};

// What `try_recv` answers instead of a record: a receive must wait, or the stream has ended for
// its receivers.
enum class RecvNow : std::uint8_t { must_wait, ended };

// Shared by its holder and its pending finishes: a pending finish keeps it alive, so dropping the
// holder's reference then interrupts nothing. Destroyed neither finished nor detached, it
// interrupts the run; either way it releases the lease it holds.
class BoundStream {
 public:
  using Finished = std::expected<AgentStreamResult, BoundStreamError>;

  // A stream bound to the stream's session (none: the run is only joined), holding its lease.
  static std::shared_ptr<BoundStream> of_session(SessionStream stream);
  // A stream bound to a runtime: its finish writes the run into the runtime and records it.
  static std::shared_ptr<BoundStream> of_runtime(AgentStreamHandle handle, durable::AgentRuntimeStreamFinish finish);

  BoundStream(const BoundStream&) = delete;
  BoundStream& operator=(const BoundStream&) = delete;
  ~BoundStream();

  // ---- records ----

  // The next record, none at the end, at once once a finish took the handle. The wait holds the
  // slot but not the stream: dropping the stream meanwhile interrupts the run, which ends the wait.
  boost::asio::awaitable<std::optional<stream::AgentStreamRecord>> recv() const;
  // Whether `try_recv` answers without waiting: the stream is detached, or no receive waits and a
  // record is queued or the queue has ended.
  bool answers_now() const;
  // A receive that never waits: the record queued next, or why there is none now. After `detach`
  // the background finish owns the run, also before it took the handle, so the stream has ended.
  std::expected<stream::AgentStreamRecord, RecvNow> try_recv();
  // Stops receiving: queued records stay receivable, later ones are not queued. Nothing once a
  // finish took the handle.
  std::expected<void, BoundStreamRefusal> close_receiver();

  // ---- status and state ----

  // Once the handle has left the slot: the run's end as the finish saw it, the error it ended with
  // (kept, so a joined or detached run still says why it stopped), and the options it had.
  std::expected<AgentStreamStatusSnapshot, BoundStreamRefusal> status() const;
  // The run's context as it stands, also after the run ended. It does not keep the stream alive.
  boost::asio::awaitable<context::ResumableState> recoverable_state() const;
  const AgentStreamController& controller() const { return controller_; }
  // The session a resume through this stream acts on, with the lease state its operations take.
  std::expected<LeasedSession, BoundStreamRefusal> resume_target() const;

  // ---- finish ----

  // What a finish asked for now is answered without waiting: refused once the stream is detached.
  std::optional<BoundStreamError> finish_refusal() const;
  // Takes the handle (refused when a finish took it already), closes the receiver, so the run never
  // waits for queue space nobody will make (the outcome still carries every record), and ends the
  // run the binding's way: the runtime or session is held from the start of the wait until the run
  // has been recorded. The lease goes back once the run has ended and been written back. A caller
  // who gives the finish up interrupts the run unless it has ended; the finish still runs to its end.
  static boost::asio::awaitable<Finished> finish(std::shared_ptr<BoundStream> stream);
  // Finishes the run in a background task on `executor`, whose outcome is nobody's. From now on
  // receives end and finishes are refused; the run is no longer interrupted when the stream is
  // dropped.
  static void detach(const std::shared_ptr<BoundStream>& stream, const boost::asio::any_io_executor& executor);

 private:
  using HandleSlot = async::Mutex<std::optional<AgentStreamHandle>>;
  struct Binding {
    SharedSession session;
    LeasePtr lease;
    std::optional<durable::AgentRuntimeStreamFinish> runtime;
  };

  BoundStream(AgentStreamHandle handle, Binding binding);
  static boost::asio::awaitable<Finished> finish_taken(std::shared_ptr<BoundStream> stream, AgentStreamHandle handle);
  static boost::asio::awaitable<void> finish_detached(std::shared_ptr<BoundStream> stream);
  boost::asio::awaitable<Finished> finish_run(AgentStreamHandle handle);

  // Shared with pending receives, which do not keep the stream alive.
  std::shared_ptr<HandleSlot> slot_;
  AgentStreamController controller_;
  AgentStreamOptions options_;
  std::atomic<bool> detached_{false};
  // Set once a finish has seen the run's task end.
  std::atomic<bool> run_ended_{false};
  Binding binding_;
};

}  // namespace quorvantis::agent
