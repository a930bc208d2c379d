#pragma once
// The durable records of one background subagent attempt: the attempt with its owner lease, result
// reference and delivery claim, and the out-of-line artifact of a large result. A host restart must
// neither lose a result nor deliver it twice; the validity rules, the digests and the terminal
// fingerprint are what the store compares to make that hold.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/session/input.hpp"

namespace quorvantis::session {

struct RunRecord;

// The last three are terminal; the order matters.
enum class DurableBackgroundSubagentExecutionStatus { accepted, starting, running, waiting, completed, failed, cancelled };
BOOST_DESCRIBE_ENUM(DurableBackgroundSubagentExecutionStatus, accepted, starting, running, waiting, completed, failed,
                    cancelled)

enum class DurableBackgroundSubagentDeliveryStatus { undelivered, claimed, delivered };
BOOST_DESCRIBE_ENUM(DurableBackgroundSubagentDeliveryStatus, undelivered, claimed, delivered)

// Where the result text is: in the record, in an artifact, or gone (digest and size kept).
enum class DurableBackgroundSubagentRetentionStatus { inline_, artifact, expired };
BOOST_DESCRIBE_ENUM(DurableBackgroundSubagentRetentionStatus, inline_, artifact, expired)

bool is_terminal(DurableBackgroundSubagentExecutionStatus status);

inline constexpr std::string_view kResultDigestDomain = "quorvantis.session.background_subagent.result.v1";
inline constexpr std::string_view kInputDigestDomain = "quorvantis.session.background_subagent_continuation.input.v1";
inline constexpr std::string_view kTerminalFingerprintDomain =
    "quorvantis.session.background_subagent.terminal_commit.v1";

// The result text as content, else as error, else the empty result; its kind is hashed with it.
std::string background_subagent_result_digest(std::optional<std::string_view> content,
                                              std::optional<std::string_view> error);
// Over the compact JSON text of the input parts, exactly as a run record writes its input.
std::expected<std::string, std::string> background_subagent_input_digest(const std::vector<InputPart>& input);

// Trigger and metadata keys of the run that carries a result to its parent.
inline constexpr std::string_view kAsyncSubagentResultTrigger = "async_subagent_result";
inline constexpr std::string_view kAsyncSubagentAttemptIdKey = "quorvantis.async_subagent.attempt_id";
inline constexpr std::string_view kAsyncSubagentAgentIdKey = "quorvantis.async_subagent.agent_id";
inline constexpr std::string_view kAsyncSubagentParentRunIdKey = "quorvantis.async_subagent.parent_run_id";
inline constexpr std::string_view kAsyncSubagentChildRunIdKey = "quorvantis.async_subagent.child_run_id";

struct BackgroundSubagentContinuationCause;

struct DurableBackgroundSubagentOwnerLease {
  std::string host_instance_id{};
  std::uint64_t fencing_generation = 0;
  base::Timestamp heartbeat_at{};
  base::Timestamp lease_expires_at{};

  bool operator==(const DurableBackgroundSubagentOwnerLease&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using L = DurableBackgroundSubagentOwnerLease;
    return std::make_tuple(field("host_instance_id", &L::host_instance_id),
                           field("fencing_generation", &L::fencing_generation),
                           field("heartbeat_at", &L::heartbeat_at), field("lease_expires_at", &L::lease_expires_at));
  }
};

struct DurableBackgroundSubagentResultRef {
  std::optional<std::string> content{};
  std::optional<std::string> error{};
  std::optional<std::string> artifact_ref{};
  std::optional<std::string> digest{};
  // Length of the result text in bytes.
  std::uint64_t size_bytes = 0;

  bool operator==(const DurableBackgroundSubagentResultRef&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = DurableBackgroundSubagentResultRef;
    return std::make_tuple(field("content", &R::content), field("error", &R::error),
                           field("artifact_ref", &R::artifact_ref), field("digest", &R::digest),
                           field("size_bytes", &R::size_bytes).defaulted());
  }
};

struct DurableBackgroundSubagentDeliveryClaim {
  std::string claim_id{};
  std::optional<std::string> continuation_run_id{};
  base::Timestamp deadline{};

  bool operator==(const DurableBackgroundSubagentDeliveryClaim&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = DurableBackgroundSubagentDeliveryClaim;
    return std::make_tuple(field("claim_id", &C::claim_id), field("continuation_run_id", &C::continuation_run_id),
                           field("deadline", &C::deadline));
  }
};

struct BackgroundSubagentRecord {
  static constexpr std::string_view kSchema = core::schema::kBackgroundSubagentRecord;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;
  // The layout version written into the record itself.
  static constexpr std::uint32_t kSchemaVersion = 1;

  std::uint32_t schema_version = kSchemaVersion;
  std::string attempt_id{};
  std::string agent_id{};
  std::optional<std::string> linked_task_id{};
  std::string subagent_name{};
  std::string namespace_id{};
  std::string parent_session_id{};
  std::string parent_run_id{};
  std::optional<std::string> child_run_id{};
  std::optional<std::string> continuation_run_id{};
  std::string profile{};
  DurableBackgroundSubagentOwnerLease owner_lease{};
  DurableBackgroundSubagentExecutionStatus execution_status = DurableBackgroundSubagentExecutionStatus::accepted;
  std::optional<DurableBackgroundSubagentResultRef> result_ref{};
  std::optional<std::string> failure_category{};
  std::optional<std::string> cancellation_reason{};
  DurableBackgroundSubagentDeliveryStatus delivery_status = DurableBackgroundSubagentDeliveryStatus::undelivered;
  std::optional<DurableBackgroundSubagentDeliveryClaim> delivery_claim{};
  std::optional<std::string> delivered_claim_id{};
  std::optional<std::string> automatic_continuation_suppressed_by_run_id{};
  DurableBackgroundSubagentRetentionStatus retention_status = DurableBackgroundSubagentRetentionStatus::inline_;
  std::optional<base::Timestamp> retention_expires_at{};
  std::optional<core::TraceContext> trace_context{};
  base::Timestamp accepted_at{};
  base::Timestamp updated_at{};
  std::optional<base::Timestamp> terminal_at{};

  // What a fresh acceptance must look like.
  bool is_valid_acceptance() const;
  // What the terminal write must look like.
  bool is_valid_terminal() const;
  // Terminal, and undelivered, or claimed under a claim whose deadline has come.
  bool delivery_claimable_at(base::Timestamp now) const;

  // The result as the parent reads it.
  std::string continuation_outcome(std::optional<std::string_view> artifact_content) const;
  // The one text input of the run that carries the result to the parent.
  std::string continuation_text(std::optional<std::string_view> artifact_content) const;

  bool validates_continuation_run(const RunRecord& run) const;
  bool validates_continuation_cause_envelope(const BackgroundSubagentContinuationCause& cause,
                                             const RunRecord& run) const;
  // The envelope, the artifact content given exactly for an artifact result, and the run's input
  // being exactly the continuation text.
  bool validates_continuation_cause(const BackgroundSubagentContinuationCause& cause, const RunRecord& run,
                                    std::optional<std::string_view> artifact_content) const;

  bool operator==(const BackgroundSubagentRecord&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = BackgroundSubagentRecord;
    return std::make_tuple(
        field("schema_version", &R::schema_version), field("attempt_id", &R::attempt_id),
        field("agent_id", &R::agent_id), field("linked_task_id", &R::linked_task_id),
        field("subagent_name", &R::subagent_name), field("namespace_id", &R::namespace_id),
        field("parent_session_id", &R::parent_session_id), field("parent_run_id", &R::parent_run_id),
        field("child_run_id", &R::child_run_id), field("continuation_run_id", &R::continuation_run_id),
        field("profile", &R::profile), field("owner_lease", &R::owner_lease),
        field("execution_status", &R::execution_status), field("result_ref", &R::result_ref),
        field("failure_category", &R::failure_category), field("cancellation_reason", &R::cancellation_reason),
        field("delivery_status", &R::delivery_status), field("delivery_claim", &R::delivery_claim),
        field("delivered_claim_id", &R::delivered_claim_id),
        field("automatic_continuation_suppressed_by_run_id", &R::automatic_continuation_suppressed_by_run_id),
        field("retention_status", &R::retention_status), field("retention_expires_at", &R::retention_expires_at),
        field("trace_context", &R::trace_context), field("accepted_at", &R::accepted_at),
        field("updated_at", &R::updated_at), field("terminal_at", &R::terminal_at));
  }
};

// The out-of-line result text of one attempt.
struct BackgroundSubagentArtifact {
  static constexpr std::string_view kSchema = core::schema::kBackgroundSubagentArtifact;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  std::string artifact_ref{};
  std::string namespace_id{};
  std::string attempt_id{};
  std::string content{};
  std::string digest{};
  std::uint64_t size_bytes = 0;
  base::Timestamp created_at{};
  base::Timestamp expires_at{};

  // Reference and namespace set, digest and size those of the content, expiring after it was made.
  bool is_valid() const;
  bool is_available_at(base::Timestamp now) const;

  bool operator==(const BackgroundSubagentArtifact&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = BackgroundSubagentArtifact;
    return std::make_tuple(field("artifact_ref", &A::artifact_ref), field("namespace_id", &A::namespace_id),
                           field("attempt_id", &A::attempt_id), field("content", &A::content),
                           field("digest", &A::digest), field("size_bytes", &A::size_bytes),
                           field("created_at", &A::created_at), field("expires_at", &A::expires_at));
  }
};

// The host's limits on out-of-line results: the largest single artifact and the total artifact
// bytes one namespace may keep alive.
struct BackgroundArtifactQuota {
  std::uint64_t max_artifact_bytes = 0;
  std::uint64_t max_retained_bytes = 0;
  bool operator==(const BackgroundArtifactQuota&) const = default;
};

// The terminal state of one attempt as a store commits it (in memory only).
struct BackgroundSubagentTerminalCommit {
  BackgroundSubagentRecord record{};
  // Present when the result is stored out of line; then with the quota it must fit.
  std::optional<BackgroundSubagentArtifact> artifact{};
  // Not part of the fingerprint.
  std::optional<BackgroundArtifactQuota> quota{};

  // The text the fingerprint hashes: 23 keys in a fixed order, absent values written as null; the
  // delivery state, continuation links and lease renewals are left out, so they never change it.
  std::expected<std::string, std::string> canonical_json() const;
  // Domain-separated SHA-256 of `canonical_json`; a repeated terminal commit has the same.
  std::expected<std::string, std::string> canonical_fingerprint() const;

  bool operator==(const BackgroundSubagentTerminalCommit&) const = default;
};

// Why a continuation run exists (in memory only).
struct BackgroundSubagentContinuationCause {
  std::string attempt_id{};
  std::string agent_id{};
  std::string parent_session_id{};
  std::string parent_run_id{};
  std::string input_digest{};
  std::optional<std::string> child_run_id{};
  std::optional<std::string> result_digest{};
  core::TraceContext trace_context{};
  std::uint64_t result_size_bytes = 0;

  // From the record, with the input digest of the continuation run's input.
  static std::expected<BackgroundSubagentContinuationCause, std::string> create(
      const BackgroundSubagentRecord& record, const std::vector<InputPart>& input);

  bool operator==(const BackgroundSubagentContinuationCause&) const = default;
};

}  // namespace quorvantis::session

namespace quorvantis::base {

// Statuses are read from their exact string only.
template <>
struct EnumJson<session::DurableBackgroundSubagentExecutionStatus> {
  static constexpr std::array<std::string_view, 7> names{"accepted", "starting",  "running",  "waiting",
                                                         "completed", "failed", "cancelled"};
  static constexpr bool strings_only = true;
};
template <>
struct EnumJson<session::DurableBackgroundSubagentDeliveryStatus> {
  static constexpr std::array<std::string_view, 3> names{"undelivered", "claimed", "delivered"};
  static constexpr bool strings_only = true;
};
template <>
struct EnumJson<session::DurableBackgroundSubagentRetentionStatus> {
  static constexpr std::array<std::string_view, 3> names{"inline", "artifact", "expired"};
  static constexpr bool strings_only = true;
};

}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::session::DurableBackgroundSubagentOwnerLease);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DurableBackgroundSubagentResultRef);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DurableBackgroundSubagentDeliveryClaim);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::BackgroundSubagentRecord);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::BackgroundSubagentArtifact);
