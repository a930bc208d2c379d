#include "quorvantis/agent/subagent/supervisor/supervisor_durable.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/agent/subagent/supervisor/supervisor_results.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/session/store/background_subagent_store.hpp"

namespace quorvantis::agent::subagent::supervisor {

namespace {

using namespace std::chrono_literals;
using session::SessionStoreError;
using StoreKind = session::SessionStoreError::Kind;
using Status = BackgroundSubagentExecutionStatus;

constexpr std::string_view kLeaseTtlOutOfRange = "out of range";
constexpr std::string_view kArtifactScheme = "quorvantis-background://";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr std::string_view kFailedError = "background subagent execution failed";
constexpr std::string_view kCancelledError = "background subagent execution was cancelled";
constexpr std::size_t kHeartbeatAttempts = 3;
// Retries of a durable write never wait longer than this, nor less than a millisecond.
constexpr async::Clock::duration kLongestRetryDelay = 5s;
constexpr async::Clock::duration kFirstRetryDelay = 25ms;
constexpr async::Clock::duration kLongestLeaseRetryDelay = 250ms;
constexpr async::Clock::duration kShortestDelay = 1ms;

// A third of the lease's time to live, held between a millisecond and `longest`.
async::Clock::duration third_of_lease(std::chrono::seconds ttl, async::Clock::duration longest) {
  const std::chrono::duration<double> third = std::chrono::duration<double>(ttl) / 3.0;
  const auto bounded = std::clamp(third, std::chrono::duration<double>(kShortestDelay),
                                  std::chrono::duration<double>(longest));
  return std::chrono::duration_cast<async::Clock::duration>(bounded);
}

// `delay` times `factor`, never beyond `ceiling`.
async::Clock::duration grown(async::Clock::duration delay, async::Clock::rep factor, async::Clock::duration ceiling) {
  if (delay.count() > ceiling.count() / factor) return ceiling;
  return delay * factor;
}

bool owner_refused(const SessionStoreError& error) {
  return error.kind() == StoreKind::NotFound || error.kind() == StoreKind::RecordConflict;
}

bool is_empty(const core::TraceContext& trace) {
  return !trace.trace_id && !trace.span_id && !trace.parent_span_id && !trace.trace_state && trace.metadata.empty();
}

}  // namespace

std::optional<std::string> durable_run_id(const std::optional<core::RunId>& run) {
  if (!run) return std::nullopt;
  return run->str();
}

session::DurableBackgroundSubagentExecutionStatus to_durable(BackgroundSubagentExecutionStatus status) {
  using Durable = session::DurableBackgroundSubagentExecutionStatus;
  switch (status) {
    case Status::accepted: return Durable::accepted;
    case Status::starting: return Durable::starting;
    case Status::running: return Durable::running;
    case Status::waiting: return Durable::waiting;
    case Status::completed: return Durable::completed;
    case Status::failed: return Durable::failed;
    case Status::cancelled: return Durable::cancelled;
  }
  return Durable::failed;
}

session::DurableBackgroundSubagentRetentionStatus to_durable(BackgroundSubagentRetentionStatus status) {
  using Durable = session::DurableBackgroundSubagentRetentionStatus;
  switch (status) {
    case BackgroundSubagentRetentionStatus::inline_text: return Durable::inline_;
    case BackgroundSubagentRetentionStatus::artifact: return Durable::artifact;
    case BackgroundSubagentRetentionStatus::expired: return Durable::expired;
  }
  return Durable::inline_;
}

std::expected<WideDuration, std::string> durable_lease_span(WideDuration lease_ttl) {
  if (!lease_ttl.fits_milliseconds()) return std::unexpected(std::string(kLeaseTtlOutOfRange));
  return lease_ttl;
}

std::expected<session::BackgroundSubagentRecord, std::string> durable_acceptance_record(
    const BackgroundSubagentTaskInfo& info, std::string namespace_id, std::string profile,
    core::TraceContext trace_context, std::string host_instance_id, std::uint64_t fencing_generation,
    WideDuration lease_ttl) {
  if (!info.parent_session_id) return std::unexpected(std::string("durable supervisor requires parent_session_id"));
  if (!info.parent_run_id) return std::unexpected(std::string("durable supervisor requires parent_run_id"));
  auto span = durable_lease_span(lease_ttl);
  if (!span) return std::unexpected("invalid durable owner lease TTL: " + span.error());
  session::BackgroundSubagentRecord record;
  record.schema_version = session::BackgroundSubagentRecord::kSchemaVersion;
  record.attempt_id = info.attempt_id.str();
  record.agent_id = info.agent_id;
  record.linked_task_id = info.linked_task_id;
  record.subagent_name = info.subagent_name;
  record.namespace_id = std::move(namespace_id);
  record.parent_session_id = *info.parent_session_id;
  record.parent_run_id = info.parent_run_id->str();
  record.child_run_id = durable_run_id(info.child_run_id);
  record.profile = std::move(profile);
  record.owner_lease = {.host_instance_id = std::move(host_instance_id),
                        .fencing_generation = fencing_generation,
                        .heartbeat_at = info.accepted_at,
                        .lease_expires_at = saturating_after(info.accepted_at, *span)};
  record.execution_status = to_durable(info.status);
  record.delivery_status = session::DurableBackgroundSubagentDeliveryStatus::undelivered;
  record.retention_status = session::DurableBackgroundSubagentRetentionStatus::inline_;
  if (!is_empty(trace_context)) record.trace_context = std::move(trace_context);
  record.accepted_at = info.accepted_at;
  record.updated_at = info.updated_at;
  return record;
}

session::DurableBackgroundSubagentResultRef durable_result_ref(const BackgroundSubagentTaskResult& result) {
  session::DurableBackgroundSubagentResultRef ref;
  ref.content = result.result;
  if (result.error) {
    ref.error = std::string(result.status == Status::cancelled ? kCancelledError : kFailedError);
  }
  ref.artifact_ref = result.artifact_ref;
  ref.digest = result.digest;
  ref.size_bytes = result.size_bytes;
  return ref;
}

std::expected<std::optional<session::BackgroundSubagentArtifact>, BackgroundSubagentError> durable_result_artifact(
    std::string_view namespace_id, const core::SubagentAttemptId& attempt_id, BackgroundSubagentTaskResult& result,
    std::optional<std::string> content) {
  if (!content) return std::nullopt;
  if (!result.digest) {
    return std::unexpected(BackgroundSubagentError::durability("oversized result is missing its content digest"));
  }
  std::string_view hex = *result.digest;
  while (hex.starts_with(kDigestPrefix)) hex.remove_prefix(kDigestPrefix.size());
  auto artifact_ref = fmt::format("{}{}/{}/{}", kArtifactScheme, namespace_id, attempt_id.str(), hex);
  session::BackgroundSubagentArtifact artifact;
  artifact.artifact_ref = artifact_ref;
  artifact.namespace_id = std::string(namespace_id);
  artifact.attempt_id = attempt_id.str();
  artifact.size_bytes = content->size();
  artifact.content = std::move(*content);
  artifact.digest = *result.digest;
  artifact.created_at = result.completed_at;
  artifact.expires_at = result.expires_at;
  result.retention_status = BackgroundSubagentRetentionStatus::artifact;
  result.artifact_ref = std::move(artifact_ref);
  return artifact;
}

DurableTerminalPersistenceError durable_terminal_load_error(const session::SessionStoreError& error) {
  if (error.kind() == StoreKind::NotFound) return DurableTerminalPersistenceError::owner_lost();
  return DurableTerminalPersistenceError::supervisor(BackgroundSubagentError::durability(error.display()));
}

// ---- The supervisor's durable operations ----

async::Clock::duration BackgroundSubagentSupervisor::durable_retry_ceiling() const {
  return store() ? third_of_lease(owner_lease_ttl(), kLongestRetryDelay) : kLongestRetryDelay;
}

async::Clock::duration BackgroundSubagentSupervisor::lease_retry_delay() const {
  return store() ? third_of_lease(owner_lease_ttl(), kLongestLeaseRetryDelay) : kLongestLeaseRetryDelay;
}

async::Clock::duration BackgroundSubagentSupervisor::lease_heartbeat_period() const {
  return std::max<async::Clock::duration>(std::chrono::duration_cast<async::Clock::duration>(owner_lease_ttl()) / 3,
                                          kShortestDelay);
}

boost::asio::awaitable<DurableLeaseState> BackgroundSubagentSupervisor::classify_durable_lease(
    const core::SubagentAttemptId& attempt_id) {
  if (!store()) co_return DurableLeaseState::healthy;
  const auto attempt = attempt_id.str();
  auto loaded = co_await store().background()->load_background_subagent(attempt);
  if (!loaded) {
    co_return loaded.error().kind() == StoreKind::NotFound ? DurableLeaseState::lost : DurableLeaseState::uncertain;
  }
  if (session::is_terminal(loaded->execution_status)) co_return DurableLeaseState::terminal;
  const auto& lease = loaded->owner_lease;
  if (lease.host_instance_id != owner_id_ || lease.fencing_generation != fencing_generation_) {
    co_return DurableLeaseState::lost;
  }
  co_return lease.lease_expires_at > options_.clock->now() ? DurableLeaseState::uncertain : DurableLeaseState::lost;
}

session::StoreFuture<session::BackgroundSubagentRecord> BackgroundSubagentSupervisor::heartbeat_durable(
    const core::SubagentAttemptId& attempt_id) {
  if (!store()) co_return std::unexpected(SessionStoreError::unsupported());
  auto span = durable_lease_span(owner_lease_ttl());
  if (!span) co_return std::unexpected(SessionStoreError::failed(span.error()));
  const auto expires_at = saturating_after(options_.clock->now(), *span);
  const auto attempt = attempt_id.str();
  co_return co_await store().background()->heartbeat_background_subagent(attempt, owner_id_,
                                                                          fencing_generation_, expires_at);
}

boost::asio::awaitable<DurableLeaseState> BackgroundSubagentSupervisor::heartbeat_durable_with_retry(
    const core::SubagentAttemptId& attempt_id) {
  if (!store()) co_return DurableLeaseState::healthy;
  const auto ceiling = durable_retry_ceiling();
  auto delay = std::min(ceiling, kFirstRetryDelay);
  for (std::size_t attempt = 1;; ++attempt) {
    auto renewed = co_await heartbeat_durable(attempt_id);
    if (renewed) co_return DurableLeaseState::healthy;
    if (owner_refused(renewed.error())) co_return co_await classify_durable_lease(attempt_id);
    if (attempt == kHeartbeatAttempts) co_return DurableLeaseState::uncertain;
    co_await options_.timers->sleep_for(delay);
    delay = grown(delay, 4, ceiling);
  }
}

boost::asio::awaitable<std::expected<std::optional<BackgroundSubagentTaskResult>, DurableTerminalPersistenceError>>
BackgroundSubagentSupervisor::record_terminal_durable(core::SubagentAttemptId attempt_id,
                                                      BackgroundSubagentExecutionStatus status,
                                                      std::optional<std::string> result_text,
                                                      std::optional<std::string> error_text) {
  if (!store()) co_return record_terminal(attempt_id, status, result_text, error_text);
  if (auto kept = task_result(attempt_id)) co_return kept;

  // The evidence: the one prepared by an earlier pass, else one prepared now. The result's digest
  // and the artifact are made outside the state lock, which only looks and stores.
  const auto now = options_.clock->now();
  struct Preparation {
    BackgroundSubagentTaskInfo info;
    std::optional<std::string> cancellation_reason;
    std::uint64_t retained_artifact_bytes = 0;
  };
  using Found = std::variant<std::monostate, PendingTerminalEvidence, Preparation>;
  auto found = with_state([&](BackgroundSubagentState& state) -> Found {
    auto attempt = state.active.find(attempt_id);
    if (attempt == state.active.end()) return std::monostate{};
    if (attempt->second.pending_terminal) return *attempt->second.pending_terminal;
    return Preparation{attempt->second.info, attempt->second.cancellation_reason,
                       projected_retained_artifact_bytes(state, now)};
  });
  if (std::holds_alternative<std::monostate>(found)) co_return std::nullopt;
  PendingTerminalEvidence evidence;
  if (auto* reused = std::get_if<PendingTerminalEvidence>(&found)) {
    evidence = std::move(*reused);
  } else {
    auto& preparation = std::get<Preparation>(found);
    bool needs_artifact =
        status == Status::completed && result_text && result_text->size() > limits_.max_inline_result_bytes;
    if (needs_artifact) {
      const std::uint64_t size = result_text->size();
      if (size > limits_.max_artifact_bytes ||
          base::saturating_add(preparation.retained_artifact_bytes, size) > limits_.max_retained_artifact_bytes) {
        status = Status::failed;
        result_text.reset();
        error_text = fmt::format(
            "background subagent result exceeded host artifact retention limits (logical_size_bytes: {})", size);
        needs_artifact = false;
      }
    }
    evidence.result = BackgroundSubagentTaskResult::terminal(preparation.info, status, result_text, error_text,
                                                             limits_.max_inline_result_bytes, limits_.result_retention,
                                                             now);
    evidence.result.cancellation_reason = std::move(preparation.cancellation_reason);
    if (needs_artifact) {
      auto artifact = durable_result_artifact(scope_, attempt_id, evidence.result, std::move(result_text));
      if (!artifact) co_return std::unexpected(DurableTerminalPersistenceError::supervisor(std::move(artifact.error())));
      evidence.artifact = std::move(*artifact);
    }
    // A pass that raced this one and stored its evidence first wins: every pass commits the same.
    auto stored = with_state([&](BackgroundSubagentState& state) -> std::optional<PendingTerminalEvidence> {
      auto attempt = state.active.find(attempt_id);
      if (attempt == state.active.end()) return std::nullopt;
      if (!attempt->second.pending_terminal) attempt->second.pending_terminal = evidence;
      return attempt->second.pending_terminal;
    });
    if (!stored) co_return std::nullopt;
    evidence = std::move(*stored);
  }

  const auto attempt = attempt_id.str();
  auto loaded = co_await store().background()->load_background_subagent(attempt);
  if (!loaded) co_return std::unexpected(durable_terminal_load_error(loaded.error()));
  auto record = std::move(*loaded);
  const auto& result = evidence.result;
  record.owner_lease.host_instance_id = owner_id_;
  record.owner_lease.fencing_generation = fencing_generation_;
  record.execution_status = to_durable(result.status);
  record.child_run_id = durable_run_id(result.child_run_id);
  record.failure_category = result.failure_category;
  // The store keeps a cancellation reason on cancelled attempts only (a completed or failed record
  // carrying one is refused); the kept result in memory still has it.
  record.cancellation_reason = result.status == Status::cancelled ? result.cancellation_reason : std::nullopt;
  record.result_ref = durable_result_ref(result);
  record.delivery_status = session::DurableBackgroundSubagentDeliveryStatus::undelivered;
  record.delivery_claim.reset();
  record.delivered_claim_id.reset();
  record.retention_status = to_durable(result.retention_status);
  record.retention_expires_at = result.expires_at;
  record.updated_at = result.completed_at;
  record.terminal_at = result.completed_at;
  session::BackgroundSubagentTerminalCommit commit{.record = std::move(record), .artifact = evidence.artifact};
  if (commit.artifact) {
    commit.quota = session::BackgroundArtifactQuota{.max_artifact_bytes = limits_.max_artifact_bytes,
                                                    .max_retained_bytes = limits_.max_retained_artifact_bytes};
  }
  auto committed = co_await store().background()->commit_background_subagent_terminal(std::move(commit));
  if (committed) co_return record_prepared_terminal(attempt_id, evidence.result);

  const auto& failure = committed.error();
  if (failure.kind() == StoreKind::QuotaExceeded && evidence.artifact) {
    with_state([&](BackgroundSubagentState& state) {
      if (auto active = state.active.find(attempt_id); active != state.active.end()) {
        active->second.pending_terminal.reset();
      }
    });
    auto refused_error = fmt::format(
        "background subagent result exceeded durable artifact retention quota (logical_size_bytes: {})",
        evidence.artifact->size_bytes);
    std::optional<std::string> no_result;
    std::optional<std::string> refusal(std::move(refused_error));
    co_return co_await record_terminal_durable(attempt_id, Status::failed, no_result, refusal);
  }
  if (owner_refused(failure)) {
    const auto lease = co_await classify_durable_lease(attempt_id);
    if (lease == DurableLeaseState::terminal || lease == DurableLeaseState::lost) {
      co_return std::unexpected(DurableTerminalPersistenceError::owner_lost());
    }
  }
  co_return std::unexpected(DurableTerminalPersistenceError::supervisor(BackgroundSubagentError::durability(failure.display())));
}

boost::asio::awaitable<std::optional<BackgroundSubagentTaskResult>> BackgroundSubagentSupervisor::record_terminal_with_retry(
    core::SubagentAttemptId attempt_id, BackgroundSubagentExecutionStatus status,
    std::optional<std::string> result_text, std::optional<std::string> error_text) {
  const auto ceiling = durable_retry_ceiling();
  auto delay = std::min(ceiling, kFirstRetryDelay);
  for (;;) {
    auto pass = co_await record_terminal_durable(attempt_id, status, result_text, error_text);
    if (pass) co_return std::move(*pass);
    if (pass.error().kind() == DurableTerminalPersistenceError::Kind::owner_lost) {
      abandon_after_owner_loss(attempt_id);
      co_return std::nullopt;
    }
    const auto lease = co_await heartbeat_durable_with_retry(attempt_id);
    switch (lease) {
      case DurableLeaseState::healthy:
      case DurableLeaseState::uncertain:
        co_await options_.timers->sleep_for(delay);
        delay = grown(delay, 2, ceiling);
        break;
      case DurableLeaseState::terminal:
        // Another pass or host finished it; the next pass finds out which.
        co_await options_.timers->sleep_for(lease_retry_delay());
        break;
      case DurableLeaseState::lost:
        abandon_after_owner_loss(attempt_id);
        co_return std::nullopt;
    }
  }
}

void BackgroundSubagentSupervisor::abandon_after_owner_loss(const core::SubagentAttemptId& attempt_id) {
  std::optional<ActiveAttempt> abandoned;
  with_state([&](BackgroundSubagentState& state) {
    auto node = state.active.extract(attempt_id);
    if (!node) return;
    abandoned = std::move(node.mapped());
    state.active_conversations.erase(abandoned->info.agent_id);
  });
  abandoned.reset();
  changed_.raise();
}

bool BackgroundSubagentSupervisor::parent_run_is_active(const core::SubagentAttemptId& attempt_id) {
  return with_state([&](BackgroundSubagentState& state) {
    if (!state.track_parent_runs) return true;
    const auto tracked = [&](const std::optional<core::RunId>& run) {
      return run && state.active_parent_runs.contains(*run);
    };
    if (auto active = state.active.find(attempt_id); active != state.active.end()) {
      if (tracked(active->second.info.parent_run_id)) return true;
    }
    auto kept = state.results.find(attempt_id);
    return kept != state.results.end() && tracked(kept->second.parent_run_id);
  });
}

bool BackgroundSubagentSupervisor::direct_delivery_allowed(const core::SubagentAttemptId& attempt_id) {
  return with_state([&](BackgroundSubagentState& state) {
    if (state.track_parent_runs) return false;
    return state.active.contains(attempt_id) || state.results.contains(attempt_id);
  });
}

}  // namespace quorvantis::agent::subagent::supervisor
