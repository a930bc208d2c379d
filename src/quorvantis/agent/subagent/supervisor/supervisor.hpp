#pragma once
// The background supervisor: every background subagent attempt of one agent, from admission
// through steering and cancellation to its kept result. Its state sits behind one plain mutex held
// for short, await-free steps; each attempt's steering queue has its own asynchronous mutex, and a
// task may take the state lock while holding a queue lock, never the reverse. `changed` is raised
// after the state lock is released.

#include <chrono>
#include <concepts>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/supervisor/context_delta.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_records.hpp"
#include "quorvantis/async/mutex.hpp"
#include "quorvantis/async/notification.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/async/timer_source.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/store/future.hpp"
#include "quorvantis/session/store_error.hpp"

namespace quorvantis::session {
class BackgroundSubagentStore;
class RunRecordStore;
class SessionRecordStore;
}  // namespace quorvantis::session

namespace quorvantis::agent::subagent::supervisor {

using SteeringQueue = async::Mutex<std::deque<context::BusMessage>>;

struct ActiveAttempt {
  BackgroundSubagentTaskInfo info;
  core::CancellationToken cancellation;
  std::shared_ptr<SteeringQueue> steering_queue;
  // Steering id → the text it was accepted with.
  std::map<std::string, std::string> steering_ids;
  // Cancellation id → the reason it was accepted with.
  std::map<std::string, std::optional<std::string>> cancellation_ids;
  std::optional<std::string> cancellation_reason;
  // Present while a durable terminal commit of the attempt is under way.
  std::optional<PendingTerminalEvidence> pending_terminal;
};

// What an attempt's background run gets to act on: the attempt's own token and steering queue.
struct BackgroundSubagentChildControl {
  core::CancellationToken cancellation;
  std::shared_ptr<SteeringQueue> steering_queue;
};

struct PendingResultMessage {
  core::SubagentAttemptId attempt_id;
  context::BusMessage message;
};

// A queued result message claimed for the parent, under the claim it is acknowledged with.
struct ClaimedBackgroundSubagentMessage {
  core::SubagentAttemptId attempt_id;
  std::string claim_id;
  context::BusMessage message;
};

struct BackgroundSubagentState {
  std::map<core::SubagentAttemptId, ActiveAttempt> active;
  std::map<std::string, core::SubagentAttemptId> active_conversations;
  std::map<std::string, std::string> conversations;
  std::map<core::SubagentAttemptId, BackgroundSubagentTaskResult> results;
  std::set<core::RunId> active_parent_runs;
  bool track_parent_runs = false;
  std::set<core::SubagentAttemptId> waiting;
  std::map<core::SubagentAttemptId, BackgroundSubagentContextDelta> pending_context_deltas;
  // At most one message per attempt id and per message id.
  std::deque<PendingResultMessage> pending_messages;
  // The running finalizer task of each attempt; a handle only observes its task.
  std::map<core::SubagentAttemptId, async::AbortHandle> finalizers;
  bool shutting_down = false;
};

struct BackgroundSubagentAcceptRequest {
  core::SubagentAttemptId attempt_id;
  std::string agent_id;
  std::string subagent_name;
  std::string prompt;
  std::optional<std::string> linked_task_id;
  std::optional<std::string> parent_session_id;
  std::optional<core::RunId> parent_run_id;
  bool is_resume = false;
};

using CompletionCallback = std::function<void(const BackgroundSubagentTaskResult&)>;

// The store roles durable attempts use, all taken from one store: the attempts' own records, and
// the parent's session and run an attempt is accepted under. Empty, attempts live in memory only.
class SupervisorStore {
 public:
  SupervisorStore() = default;
  // Any store offering the three roles (a whole `SessionStore` among them); a null one is none.
  template <class Store>
    requires std::derived_from<Store, session::BackgroundSubagentStore> &&
             std::derived_from<Store, session::SessionRecordStore> &&
             std::derived_from<Store, session::RunRecordStore>
  SupervisorStore(std::shared_ptr<Store> store)  // NOLINT(google-explicit-constructor)
      : background_(store), sessions_(store), runs_(std::move(store)) {}

  explicit operator bool() const { return background_ != nullptr; }
  const std::shared_ptr<session::BackgroundSubagentStore>& background() const { return background_; }
  const std::shared_ptr<session::SessionRecordStore>& sessions() const { return sessions_; }
  const std::shared_ptr<session::RunRecordStore>& runs() const { return runs_; }

 private:
  std::shared_ptr<session::BackgroundSubagentStore> background_;
  std::shared_ptr<session::SessionRecordStore> sessions_;
  std::shared_ptr<session::RunRecordStore> runs_;
};

// What `with_limits` leaves unset: durable attempts attach their store here, tests their clocks.
struct BackgroundSubagentSupervisorOptions {
  SupervisorStore store;
  std::shared_ptr<const CompletionCallback> completion_callback;
  std::shared_ptr<const base::Clock> clock = base::system_clock();
  std::shared_ptr<async::TimerSource> timers = async::real_timers();
};

inline constexpr std::string_view kSupervisorScope = "local";
inline constexpr std::chrono::seconds kOwnerLeaseTtl{30};
// The longest prompt kept whole as a preview, and where a longer one is cut before "...".
inline constexpr std::size_t kPromptPreviewBytes = 240;
// How long a delivery claim holds a result for its consumer.
inline constexpr std::chrono::seconds kDeliveryClaimPeriod{60};
inline constexpr std::string_view kResultMessageIdPrefix = "background-subagent-result:";
inline constexpr std::string_view kQueuedResultTarget = "main";

// The one bus message id of an attempt's result: "background-subagent-result:" and the attempt id.
std::string result_message_id(const core::SubagentAttemptId& attempt_id);
// "bus:" + owner + ":" + attempt id + ":" + a new UUID: the claim of a queued result message.
std::string queued_claim_id(std::string_view owner, const core::SubagentAttemptId& attempt_id);
session::DurableBackgroundSubagentDeliveryClaim to_durable(const BackgroundSubagentDeliveryClaim& claim);

// The prompt itself up to 240 bytes, else its first whole characters up to byte 237 and "...".
std::string prompt_preview(std::string_view prompt);

class BackgroundSubagentSupervisor {
 public:
  static std::shared_ptr<BackgroundSubagentSupervisor> with_limits(BackgroundSubagentLimits limits);
  static std::shared_ptr<BackgroundSubagentSupervisor> with_options(BackgroundSubagentLimits limits,
                                                                    BackgroundSubagentSupervisorOptions options);

  const std::string& scope() const { return scope_; }
  const std::string& owner_id() const { return owner_id_; }
  std::chrono::seconds owner_lease_ttl() const { return kOwnerLeaseTtl; }
  const BackgroundSubagentLimits& limits() const { return limits_; }
  const BackgroundSubagentSupervisorOptions& options() const { return options_; }
  std::uint64_t fencing_generation() const { return fencing_generation_; }
  const async::Notification& changed() const { return changed_; }
  // Absent while every attempt is kept in memory only.
  const SupervisorStore& store() const { return options_.store; }

  // One step on the state under the state lock; the step must not suspend.
  template <class F>
  auto with_state(F&& step) {
    std::lock_guard lock(state_mutex_);
    return std::forward<F>(step)(state_);
  }

  std::optional<BackgroundSubagentTaskResult> task_result(const core::SubagentAttemptId& attempt_id);
  std::map<core::SubagentAttemptId, BackgroundSubagentTaskResult> task_results();
  std::vector<BackgroundSubagentTaskInfo> active_tasks();
  std::vector<core::SubagentAttemptId> known_task_ids();
  bool knows_conversation(const std::string& agent_id, const std::string& subagent_name);
  // None for an attempt that is not active.
  std::optional<BackgroundSubagentChildControl> child_control(const core::SubagentAttemptId& attempt_id);
  // Does nothing for an attempt that is not active.
  void set_child_run_id(const core::SubagentAttemptId& attempt_id, std::optional<core::RunId> child_run_id);
  void begin_wait(const core::SubagentAttemptId& attempt_id);
  void end_wait(const core::SubagentAttemptId& attempt_id);
  bool is_waiting(const core::SubagentAttemptId& attempt_id);

  std::expected<BackgroundSubagentTaskInfo, BackgroundSubagentError> accept(BackgroundSubagentAcceptRequest request);
  // Never fails; a resumed conversation keeps its binding.
  void rollback_acceptance(const BackgroundSubagentTaskInfo& info);
  boost::asio::awaitable<std::expected<BackgroundSubagentSteeringReceipt, BackgroundSubagentError>> steer(
      core::SubagentAttemptId attempt_id, std::string message, std::string steering_id);
  std::expected<BackgroundSubagentCancellationReceipt, BackgroundSubagentError> request_cancellation_with_reason(
      const core::SubagentAttemptId& attempt_id, std::string cancellation_id, std::optional<std::string> reason);

  // The attempt's kept result: the first outcome recorded wins, and an attempt neither active nor
  // kept gives none. `changed` is raised in every case.
  std::optional<BackgroundSubagentTaskResult> record_terminal(const core::SubagentAttemptId& attempt_id,
                                                              BackgroundSubagentExecutionStatus status,
                                                              std::optional<std::string_view> result,
                                                              std::optional<std::string_view> error);
  // The same step with a result its caller prepared (and already gave the cancellation reason).
  std::optional<BackgroundSubagentTaskResult> record_prepared_terminal(const core::SubagentAttemptId& attempt_id,
                                                                       BackgroundSubagentTaskResult prepared);
  // Queues a result message for the parent, unless one for the attempt or with its id is queued.
  void enqueue_message(const core::SubagentAttemptId& attempt_id, context::BusMessage message);
  // Hands an undelivered kept result to the completion callback, outside the state lock.
  void notify_completion(const core::SubagentAttemptId& attempt_id);

  // ---- Result delivery into the parent ----

  // The result's bus message for `target`: the result text, else what became of the attempt.
  static context::BusMessage terminal_result_message(const BackgroundSubagentTaskResult& terminal_result,
                                                     std::string target);
  // Queues the result's message for "main" and tells the completion callback.
  void queue_result_message(const core::SubagentAttemptId& attempt_id,
                            const BackgroundSubagentTaskResult& terminal_result);
  // The same claim again holds; another one only once the held one's deadline has come.
  std::expected<BackgroundSubagentTaskResult, BackgroundSubagentError> claim_delivery(
      const core::SubagentAttemptId& attempt_id, const BackgroundSubagentDeliveryClaim& claim);
  // Delivered for good under `claim_id`, its queued message dropped; again with the same id holds.
  std::expected<void, BackgroundSubagentError> acknowledge_delivery(const core::SubagentAttemptId& attempt_id,
                                                                    const std::string& claim_id);
  // Claims the queued messages whose results are free (or already claimed for this continuation
  // run), in queue order; the queue itself is left as it is.
  std::vector<ClaimedBackgroundSubagentMessage> claim_pending_messages(
      const std::string& owner, const std::optional<core::RunId>& continuation_run_id);
  // The store's claim (or acknowledgement) first, when there is a store; then the one in memory.
  boost::asio::awaitable<std::expected<BackgroundSubagentTaskResult, BackgroundSubagentError>> claim_delivery_durable(
      core::SubagentAttemptId attempt_id, BackgroundSubagentDeliveryClaim claim);
  boost::asio::awaitable<std::expected<void, BackgroundSubagentError>> acknowledge_delivery_durable(
      core::SubagentAttemptId attempt_id, std::string claim_id);
  // Keeps the delta until the parent's next drain takes it; none for an attempt without a kept result.
  void publish_committed_context_delta(const core::SubagentAttemptId& attempt_id,
                                       BackgroundSubagentContextDelta delta);
  // Applies the pending deltas of kept results to the parent's context, in attempt order.
  void apply_context_deltas(context::AgentContext& context);

  // ---- Durable attempts (a no-op or the in-memory road without a store) ----

  // Whether this supervisor still owns the attempt, as its durable record says.
  boost::asio::awaitable<DurableLeaseState> classify_durable_lease(const core::SubagentAttemptId& attempt_id);
  // One renewal of the owner lease, one time to live from now.
  session::StoreFuture<session::BackgroundSubagentRecord> heartbeat_durable(const core::SubagentAttemptId& attempt_id);
  // Up to three renewals with growing pauses; a refused one is classified.
  boost::asio::awaitable<DurableLeaseState> heartbeat_durable_with_retry(const core::SubagentAttemptId& attempt_id);
  // One pass of the terminal commit: the kept result when it is recorded (now or before), none for an
  // attempt neither active nor kept. The evidence is prepared once and reused by every pass.
  boost::asio::awaitable<std::expected<std::optional<BackgroundSubagentTaskResult>, DurableTerminalPersistenceError>>
  record_terminal_durable(core::SubagentAttemptId attempt_id, BackgroundSubagentExecutionStatus status,
                          std::optional<std::string> result_text, std::optional<std::string> error_text);
  // Passes until the result is committed or ownership is lost (the attempt is then abandoned and
  // none returned); never fails, and ends otherwise only when its caller is dropped.
  boost::asio::awaitable<std::optional<BackgroundSubagentTaskResult>> record_terminal_with_retry(
      core::SubagentAttemptId attempt_id, BackgroundSubagentExecutionStatus status,
      std::optional<std::string> result_text, std::optional<std::string> error_text);
  // Forgets an active attempt without a result, so a waiter sees it unknown.
  void abandon_after_owner_loss(const core::SubagentAttemptId& attempt_id);
  bool parent_run_is_active(const core::SubagentAttemptId& attempt_id);
  bool direct_delivery_allowed(const core::SubagentAttemptId& attempt_id);
  // How soon a lease that was not renewed, or a record found terminal, is looked at again: a third of
  // the lease's time to live, between 1 ms and 250 ms.
  async::Clock::duration lease_retry_delay() const;
  // How often a running attempt renews its owner lease: a third of its time to live, at least 1 ms.
  async::Clock::duration lease_heartbeat_period() const;

 private:
  BackgroundSubagentSupervisor(BackgroundSubagentLimits limits, BackgroundSubagentSupervisorOptions options);

  // The longest pause between retries of a durable write: a third of the lease's time to live, between
  // 1 ms and 5 s.
  async::Clock::duration durable_retry_ceiling() const;
  std::optional<BackgroundSubagentTaskResult> record_terminal_step(
      const core::SubagentAttemptId& attempt_id,
      const std::function<BackgroundSubagentTaskResult(const ActiveAttempt&)>& finish);

  std::string scope_;
  std::string owner_id_;
  BackgroundSubagentLimits limits_;
  BackgroundSubagentSupervisorOptions options_;
  std::uint64_t fencing_generation_ = 1;
  std::mutex state_mutex_;
  BackgroundSubagentState state_;
  async::Notification changed_;
};

}  // namespace quorvantis::agent::subagent::supervisor
