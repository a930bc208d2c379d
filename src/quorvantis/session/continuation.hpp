#pragma once
// Before a durable run goes on: everything recorded about it (`SessionResumeSnapshot`), checked to
// belong together and, for a run waiting for human input, to answer the checkpoint's pending work
// exactly (`PreparedContinuation`). Pure: reads the snapshot, writes nothing.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::session {

struct SessionResumeSnapshot {
  SessionRecord session{};
  RunRecord run{};
  context::ResumableState state{};
  std::optional<EnvironmentStateRef> environment_state{};
  std::optional<context::AgentCheckpoint> latest_checkpoint{};
  std::vector<stream::AgentStreamRecord> stream_records{};
  std::vector<ApprovalRecord> approvals{};
  std::vector<DeferredToolRecord> deferred_tools{};
  std::vector<StreamCursorRef> stream_cursors{};

  friend bool operator==(const SessionResumeSnapshot&, const SessionResumeSnapshot&) = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = SessionResumeSnapshot;
    return std::make_tuple(field("session", &S::session), field("run", &S::run), field("state", &S::state),
                           field("environment_state", &S::environment_state),
                           field("latest_checkpoint", &S::latest_checkpoint),
                           field("stream_records", &S::stream_records).defaulted().skip_if_empty(),
                           field("approvals", &S::approvals).defaulted().skip_if_empty(),
                           field("deferred_tools", &S::deferred_tools).defaulted().skip_if_empty(),
                           field("stream_cursors", &S::stream_cursors).defaulted().skip_if_empty());
  }
};

class ContinuationPreparationError {
 public:
  enum class Kind {
    IdentityMismatch,
    NotWaiting,
    NoResumableCheckpoint,
    NoPendingHitlWork,
    DuplicateDecision,
    MissingTerminalDecision,
    UnknownDecision,
    DecisionReferenceMismatch,
    DecisionFieldMismatch,
    InconsistentApprovalDecision,
  };

  // The record kinds named by the decision errors.
  static constexpr std::string_view kApproval = "approval";
  static constexpr std::string_view kDeferred = "deferred";
  static constexpr std::string_view kPendingApproval = "pending approval";

  static ContinuationPreparationError identity_mismatch(std::string detail);
  static ContinuationPreparationError not_waiting(std::string run_id);
  static ContinuationPreparationError no_resumable_checkpoint(std::string run_id);
  static ContinuationPreparationError no_pending_hitl_work(std::string run_id);
  static ContinuationPreparationError duplicate_decision(std::string_view record_kind, std::string id);
  static ContinuationPreparationError missing_terminal_decision(std::string_view record_kind, std::string id);
  static ContinuationPreparationError unknown_decision(std::string_view record_kind, std::string id);
  static ContinuationPreparationError decision_reference_mismatch(std::string_view record_kind, std::string id,
                                                                  std::string referenced, std::string expected);
  static ContinuationPreparationError decision_field_mismatch(std::string_view record_kind, std::string id,
                                                              std::string_view field_label);
  static ContinuationPreparationError inconsistent_approval_decision(std::string tool_call_id);

  Kind kind() const { return kind_; }
  const std::string& display() const { return message_; }

  bool operator==(const ContinuationPreparationError&) const = default;

 private:
  ContinuationPreparationError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

enum class PreparedContinuationKind { Ordinary, WaitingHitl };

struct PreparedContinuation {
  SessionResumeSnapshot snapshot{};
  PreparedContinuationKind kind = PreparedContinuationKind::Ordinary;

  // Both consume the snapshot, also on failure.
  static std::expected<PreparedContinuation, ContinuationPreparationError> ordinary(SessionResumeSnapshot snapshot);
  // The returned checkpoint state's status is "waiting".
  static std::expected<PreparedContinuation, ContinuationPreparationError> waiting_hitl(
      SessionResumeSnapshot snapshot);
};

// That session, run, context state and latest checkpoint name one run.
std::expected<void, ContinuationPreparationError> validate_snapshot_identity(const SessionResumeSnapshot& snapshot);

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::SessionResumeSnapshot);
