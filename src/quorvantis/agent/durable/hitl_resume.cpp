// Continuing a durable run that waits for human decisions, from the store alone: the answers are
// checked against the stored waiting state, the run's resume claim taken, a fenced admission for
// the continuation run obtained and kept alive, the answers injected and the agent run again; both
// runs are then recorded and the admission finalized.
#include <utility>

#include "quorvantis/agent/durable/admission_heartbeat.hpp"
#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/continuation_preparation.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/durable/hitl_records.hpp"
#include "quorvantis/agent/durable/resume_steps.hpp"
#include "quorvantis/agent/live/run_outcome.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/store/store.hpp"

namespace quorvantis::agent::durable {

namespace {

using Result = std::expected<AgentStreamResult, AgentDurabilityError>;
using Done = std::expected<void, AgentDurabilityError>;

inline constexpr std::string_view kClaimPrefix = "sdk-hitl-resume-";
inline constexpr std::string_view kHostInstancePrefix = "sdk-agent-";
inline constexpr std::string_view kAdmissionPrefix = "sdk-hitl-admission-";
inline constexpr std::string_view kIdempotencyPrefix = "sdk-hitl-resume-";
inline constexpr std::string_view kFingerprintPrefix = "sdk-hitl-resume-source-";
inline constexpr std::string_view kAdmissionReuse =
    "resume_after_hitl_by_id cannot reuse an existing admission; use inject_prepared_hitl_results for host-managed "
    "continuations";
inline constexpr std::string_view kFailedBeforeEffect = "SDK HITL continuation failed before effect";
inline constexpr std::string_view kEffectPhaseUnknown = "; unable to determine SDK HITL effect phase: ";
inline constexpr std::string_view kEffectIndeterminate = "SDK HITL continuation effect state is indeterminate";
inline constexpr std::string_view kInjectionFailedPrefix = "SDK HITL result injection failed: ";
inline constexpr std::string_view kResumedInPrefix = "resumed in ";
inline constexpr std::string_view kContinuationFailed = "continuation failed";
inline constexpr std::string_view kContinuationFailedCode = "continuation_failed";
inline constexpr std::string_view kInjectionFailed = "continuation injection failed";
inline constexpr std::string_view kInjectionFailedCode = "continuation_injection_failed";

// A recorded run's own error, which the resume returns once the continuation is finalized.
bool is_run_error(const AgentDurabilityError& error) { return error.kind() == AgentDurabilityError::Kind::Stream; }

bool has_answers(const AgentHitlResults& results) {
  return !results.approvals.empty() || !results.deferred_results.empty();
}

std::string fresh_id(std::string_view prefix) { return std::string(prefix) + core::RunId::generate().str(); }

// The outcome that closes the waiting run inside the continuation's evidence commit.
struct WaitingRunClosure {
  core::RunId run_id;
  std::string claim_id;
  HitlRecords resolved;

  // How a continuation's live run that ended as `ended` closes the waiting run.
  session::RelatedRunUpdate update(const AgentStreamCompletion& ended, const core::RunId& continuation_run_id) const {
    if (ended.live_result) {
      return update(session::DurableRunStatus::completed, std::string(kResumedInPrefix) + continuation_run_id.str(),
                    std::nullopt);
    }
    if (ended.error && is_cancellation(*ended.error))
      return update(session::DurableRunStatus::cancelled, std::string(kContinuationFailed), std::nullopt);
    return update(session::DurableRunStatus::failed, std::string(kContinuationFailed),
                  session::RunTerminalError{.code = std::string(kContinuationFailedCode),
                                            .message = ended.error ? ended.error->public_message()
                                                                   : std::string(kStreamCompletedWithoutResult)});
  }

  session::RelatedRunUpdate update(session::DurableRunStatus status, std::string preview,
                                   std::optional<session::RunTerminalError> terminal) const {
    return session::RelatedRunUpdate{.run_id = run_id,
                                     .expected_status = session::DurableRunStatus::waiting,
                                     .status = status,
                                     .resume_claim_id = claim_id,
                                     .output_preview = std::move(preview),
                                     .terminal_error = std::move(terminal),
                                     .approvals = resolved.approvals,
                                     .deferred_tools = resolved.deferred_tools};
  }
};

}  // namespace

// Once the runtime holds the continuation's lease, every way out gives it up and puts the session
// back on the runtime's own executor: a runtime left holding a dead lease would fence every later
// run and refuse every later resume. What the store holds is left to its expiry sweep.
class AgentRuntime::AdmissionRelease {
 public:
  explicit AdmissionRelease(AgentRuntime& runtime) : runtime_(runtime) {}
  AdmissionRelease(const AdmissionRelease&) = delete;
  AdmissionRelease& operator=(const AdmissionRelease&) = delete;
  ~AdmissionRelease() { (void)release(); }

  void hold(session::RunAdmissionLease lease) {
    runtime_.core_->durability->recorder.admission = std::move(lease);
    held_ = true;
  }
  Done release() {
    if (!held_) return {};
    held_ = false;
    if (!runtime_.core_->durability) return std::unexpected(AgentDurabilityError::not_bound());
    runtime_.core_->durability->recorder.admission.reset();
    runtime_.rebind_session_to_runtime_executor();
    return {};
  }

 private:
  AgentRuntime& runtime_;
  bool held_ = false;
};

boost::asio::awaitable<Done> RunRecorder::finalize_continuation(const core::RunId& continuation_run_id,
                                                                const session::RunAdmissionLease& lease) const {
  auto record = co_await run_records->load_run(core::SessionId(session_id), continuation_run_id);
  if (!record) co_return std::unexpected(AgentDurabilityError::store(std::move(record.error())));
  if (record->status == session::DurableRunStatus::waiting) {
    // A continuation that stops for new decisions has no outcome to finalize: its lease is given
    // up, and the session keeps it as its waiting active run, to be resumed by id in turn.
    auto released = co_await admissions->release_run_admission(lease);
    if (!released) co_return std::unexpected(AgentDurabilityError::store(std::move(released.error())));
    co_return Done{};
  }
  auto projection = terminal_projection_from_record(*record);
  if (!projection) co_return base::forward_error(std::move(projection));
  auto finalized = co_await admissions->finalize_run_admission(lease, std::move(*projection));
  if (!finalized) co_return std::unexpected(AgentDurabilityError::store(std::move(finalized.error())));
  co_return Done{};
}

boost::asio::awaitable<Done> AgentRuntime::finalize_continuation(const AgentDurability& durability,
                                                                 const core::RunId& continuation_run_id,
                                                                 const session::RunAdmissionLease& lease,
                                                                 AdmissionRelease* release) {
  auto finalizing = durability.recorder.finalize_continuation(continuation_run_id, lease);
  if (auto finalized = co_await std::move(finalizing); !finalized) co_return finalized;
  if (release) co_return release->release();
  co_return Done{};
}

boost::asio::awaitable<Done> AgentRuntime::record_injection_failure(const AgentDurability& durability,
                                                                    AgentSession execution, std::string message,
                                                                    const core::RunId& continuation_run_id,
                                                                    const session::RunAdmissionLease& lease,
                                                                    session::RelatedRunUpdate update,
                                                                    AdmissionRelease& release) {
  core_->session = std::move(execution);
  release.hold(lease);
  AgentStreamCompletion completion{.final_state = core_->session.export_full_state(),
                                   .live_result = std::nullopt,
                                   .records = {},
                                   .error = AgentStreamError::task_failed(std::move(message))};
  auto pending_before = core_->session.pending_hitl_tool_returns();
  WaitingRunClose closes{update.run_id, [update](const AgentStreamCompletion&) { return update; }};
  auto recording = record_run(std::move(completion), std::move(pending_before), runtime::AgentInput::text(""),
                              SessionRecord::ensured, std::move(closes));
  // The run's own failure is what was recorded; only a failure to record it ends the resume here.
  if (auto recorded = co_await std::move(recording); !recorded && !is_run_error(recorded.error()))
    co_return std::unexpected(std::move(recorded.error()));
  co_return co_await finalize_continuation(durability, continuation_run_id, lease, &release);
}

boost::asio::awaitable<Result> AgentRuntime::resume_held_after_hitl_by_id(
    std::string session_id, std::string run_id, AgentHitlResults results) {
  // ---- Preflight: nothing is written ----
  if (!core_->durability) co_return std::unexpected(AgentDurabilityError::not_bound());
  const auto durability = *core_->durability;
  const auto& bound_session_id = durability.recorder.session_id;
  if (session_id != bound_session_id)
    co_return std::unexpected(AgentDurabilityError::session_mismatch(bound_session_id, session_id));
  const core::SessionId session_key(session_id);
  const core::RunId waiting_run_id(run_id);
  const auto& store = durability.store;
  const auto& clock = *core_->durable_timing.clock;

  auto loaded = co_await store->resume_snapshot(session_key, waiting_run_id);
  if (!loaded) co_return std::unexpected(AgentDurabilityError::store(std::move(loaded.error())));
  auto snapshot = std::move(*loaded);
  if (!snapshot.latest_checkpoint)
    co_return std::unexpected(AgentDurabilityError::missing_checkpoint_state(session_id, run_id));
  const auto waiting_state = snapshot.latest_checkpoint->state;

  const auto validation = prepared_durable_hitl_session(snapshot.state, session_id);
  const bool answered = has_answers(results);
  if (answered) {
    if (auto valid = validation.validate_hitl_results_for_state(waiting_state, results); !valid)
      co_return std::unexpected(AgentDurabilityError::hitl(std::move(valid.error())));
  } else if (validation.context().pending_tool_returns.empty()) {
    co_return std::unexpected(AgentDurabilityError::hitl(AgentHitlError::no_waiting_run()));
  }
  auto resolved = resolved_hitl_records(validation, waiting_state, snapshot, results, clock);
  if (!resolved) co_return std::unexpected(AgentDurabilityError::hitl(std::move(resolved.error())));
  {
    auto evidence = snapshot;
    evidence.approvals = resolved->approvals;
    evidence.deferred_tools = resolved->deferred_tools;
    auto prepared = continuation_preparation_result(session::PreparedContinuation::waiting_hitl(std::move(evidence)));
    if (!prepared) co_return base::forward_error(std::move(prepared));
  }
  if (durability.recorder.admission)
    co_return std::unexpected(AgentDurabilityError::invalid_continuation_evidence(std::string(kAdmissionReuse)));

  // ---- Claim and admission ----
  // Admissions whose owners died before finalizing are reclaimed first: their runs are ended and
  // a claim they admitted is freed, so a resume that was cut off can be taken up again. A store
  // without admissions has nothing to sweep, and a failed sweep leaves the claim to say what holds.
  (void)co_await store->reconcile_expired_run_admissions(snapshot.session.namespace_id, clock.now());
  const WaitingRunClosure closure{waiting_run_id, fresh_id(kClaimPrefix), std::move(*resolved)};
  session::HitlResumeClaim claim{.claim_id = closure.claim_id,
                                 .session_id = session_key,
                                 .run_id = waiting_run_id,
                                 .state = session::HitlResumeClaimState::preflight,
                                 .created_at = clock.now()};
  auto claimed = co_await store->claim_hitl_resume(std::move(claim));
  if (!claimed) co_return std::unexpected(AgentDurabilityError::store(std::move(claimed.error())));
  if (core_->resume_steps) core_->resume_steps(kResumeStepClaimed);

  const auto continuation_run_id = core::RunId::generate();
  auto continuation = session::RunRecord::create(session_key, continuation_run_id, snapshot.run.conversation_id, clock);
  continuation.restore_from_run_id = waiting_run_id;
  continuation.profile = snapshot.run.profile;
  session::AcquireRunAdmission request{
      .run = std::move(continuation),
      .namespace_id = snapshot.session.namespace_id,
      .host_instance_id = fresh_id(kHostInstancePrefix),
      .admission_id = fresh_id(kAdmissionPrefix),
      .idempotency_key = std::string(kIdempotencyPrefix) + continuation_run_id.str(),
      .command_fingerprint = std::string(kFingerprintPrefix) + run_id,
      .replace_waiting_run_id = waiting_run_id,
      .preflight_claim_id = closure.claim_id,
      .lease_expires_at = clock.now() + kAdmissionLeaseExtension};
  auto admitted = co_await store->acquire_run_admission(std::move(request));
  if (!admitted) {
    // The claim is handed back; a failure to do so leaves it to the store's own expiry.
    (void)co_await store->release_hitl_resume_claim(session_key, waiting_run_id, closure.claim_id);
    co_return std::unexpected(AgentDurabilityError::store(std::move(admitted.error())));
  }
  const auto lease = std::move(admitted->lease);
  if (core_->resume_steps) core_->resume_steps(kResumeStepAdmitted);

  auto execution = prepared_fenced_durable_hitl_session(snapshot.state, session_id, store, lease);
  execution.context().run_id = continuation_run_id;
  bind_durable_identity(execution.context().metadata, session_id, continuation_run_id.str());
  const auto heartbeat = SdkAdmissionHeartbeat::start(store, lease, core_->durable_timing);
  AdmissionRelease release(*this);
  const auto injection_failed = closure.update(session::DurableRunStatus::failed, std::string(kInjectionFailed),
                                               session::RunTerminalError{.code = std::string(kInjectionFailedCode),
                                                                         .message = std::string(kInjectionFailed)});

  // ---- Effect phase ----
  if (auto started = co_await store->start_hitl_resume_effect(lease, waiting_run_id, closure.claim_id); !started) {
    const std::string abort_reason(kFailedBeforeEffect);
    auto aborted = co_await store->abort_admitted_hitl_resume(lease, waiting_run_id, closure.claim_id, abort_reason);
    if (!aborted) {
      co_return std::unexpected(AgentDurabilityError::invalid_continuation_evidence(
          started.error().display() + std::string(kEffectPhaseUnknown) + aborted.error().display()));
    }
    if (*aborted == session::HitlResumeAbortOutcome::Aborted) {
      if (auto finalized = co_await finalize_continuation(durability, continuation_run_id, lease, nullptr); !finalized)
        co_return base::forward_error(std::move(finalized));
    } else {
      std::string message(kEffectIndeterminate);
      auto recorded = co_await record_injection_failure(durability, std::move(execution), std::move(message),
                                                        continuation_run_id, lease, injection_failed, release);
      if (!recorded) co_return base::forward_error(std::move(recorded));
    }
    co_return std::unexpected(AgentDurabilityError::store(std::move(started.error())));
  }
  if (auto live = heartbeat.ensure_live(); !live) co_return base::forward_error(std::move(live));
  if (!core_->durability) co_return std::unexpected(AgentDurabilityError::not_bound());
  release.hold(lease);

  // ---- Injection and the live run ----
  if (answered) {
    auto injecting = execution.inject_hitl_results_for_state_after_durable_preparation(waiting_state, results);
    auto injected = co_await std::move(injecting);
    if (!injected) {
      auto message = std::string(kInjectionFailedPrefix) + injected.error().display();
      auto recorded = co_await record_injection_failure(durability, std::move(execution), std::move(message),
                                                        continuation_run_id, lease, injection_failed, release);
      if (!recorded) co_return base::forward_error(std::move(recorded));
      co_return std::unexpected(AgentDurabilityError::hitl(std::move(injected.error())));
    }
  }

  auto pending_before = execution.pending_hitl_tool_returns();
  auto running = complete_session_run_here(execution.agent(), execution.context(), runtime::AgentInput::text(""),
                                           RunReaders::recorder);
  auto completion = co_await std::move(running);
  core_->session = std::move(execution);
  WaitingRunClose closes{waiting_run_id, [&closure, &continuation_run_id](const AgentStreamCompletion& ended) {
                           return closure.update(ended, continuation_run_id);
                         }};
  auto recording = record_run(std::move(completion), std::move(pending_before), runtime::AgentInput::text(""),
                              SessionRecord::ensured, std::move(closes));
  auto recorded = co_await std::move(recording);
  if (!recorded && !is_run_error(recorded.error())) co_return recorded;
  if (auto finalized = co_await finalize_continuation(durability, continuation_run_id, lease, &release); !finalized)
    co_return base::forward_error(std::move(finalized));
  co_return recorded;
}

}  // namespace quorvantis::agent::durable
