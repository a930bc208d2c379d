#pragma once
// A waiting run's human-in-the-loop work as durable records: one approval record per tool call
// that needs approval, one deferred-tool record per call whose result was deferred to the host.
// Their identities are derived from the run and the tool call, so deriving them again from the
// same waiting state finds the same records.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/session/run_status.hpp"

namespace quorvantis::session {

// The keys the tool framework writes into the metadata of an approval-required or deferred error
// return.
inline constexpr std::string_view kControlFlowKey = "control_flow";
inline constexpr std::string_view kApprovalKey = "approval";
inline constexpr std::string_view kDeferredKey = "deferred";
inline constexpr std::string_view kApprovalToolArgumentsKey = "quorvantis.approval_tool_arguments";
inline constexpr std::string_view kApprovalRequired = "approval_required";
inline constexpr std::string_view kCallDeferred = "call_deferred";

enum class ApprovalStatus { pending, approved, denied, expired, cancelled };
BOOST_DESCRIBE_ENUM(ApprovalStatus, pending, approved, denied, expired, cancelled)

struct ApprovalDecision {
  ApprovalStatus status = ApprovalStatus::pending;
  std::optional<std::string> decided_by{};
  base::Timestamp decided_at{};
  std::optional<std::string> reason{};
  base::JsonObject metadata{};

  friend bool operator==(const ApprovalDecision& a, const ApprovalDecision& b) {
    return a.status == b.status && a.decided_by == b.decided_by && a.decided_at == b.decided_at &&
           a.reason == b.reason && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using D = ApprovalDecision;
    return std::make_tuple(field("status", &D::status), field("decided_by", &D::decided_by),
                           field("decided_at", &D::decided_at), field("reason", &D::reason),
                           field("metadata", &D::metadata).defaulted().skip_if_empty());
  }
};

// What a waiting run's tool return gives the record constructors.
struct HitlToolReturn {
  const base::Json* policy = nullptr;
  std::string_view session_id;
  std::string_view run_id;
  std::string_view tool_call_id;
  std::string_view tool_name;
  const base::JsonObject& metadata;
  const core::TraceContext* trace_context = nullptr;
};

std::string approval_id_for(std::string_view run_id, std::string_view tool_call_id);
std::string deferred_id_for(std::string_view run_id, std::string_view tool_call_id);

struct ApprovalRecord {
  static constexpr std::string_view kSchema = core::schema::kApprovalRecord;
  static constexpr std::uint32_t kVersion = 1;

  std::string approval_id{};
  std::uint64_t revision = 1;
  std::string session_id{};
  std::string run_id{};
  std::string action_id{};
  std::string action_name{};
  base::Json request{};
  std::optional<base::Json> reviewed_arguments{};
  ApprovalStatus status = ApprovalStatus::pending;
  std::optional<ApprovalDecision> decision{};
  base::Timestamp created_at{};
  base::Timestamp updated_at{};
  core::TraceContext trace_context{};
  base::JsonObject metadata{};

  // A pending record for a return whose "control_flow" is exactly "approval_required"; none
  // otherwise.
  static std::optional<ApprovalRecord> from_tool_return(const HitlToolReturn& input,
                                                        const base::Clock& clock = *base::system_clock());

  friend bool operator==(const ApprovalRecord& a, const ApprovalRecord& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = ApprovalRecord;
    return std::make_tuple(
        field("approval_id", &A::approval_id), field("revision", &A::revision).defaulted(),
        field("session_id", &A::session_id), field("run_id", &A::run_id), field("action_id", &A::action_id),
        field("action_name", &A::action_name), field("request", &A::request).defaulted().skip_if_default(),
        field("reviewed_arguments", &A::reviewed_arguments), field("status", &A::status).defaulted(),
        field("decision", &A::decision), field("created_at", &A::created_at), field("updated_at", &A::updated_at),
        field("trace_context", &A::trace_context).defaulted().skip_if_default(),
        field("metadata", &A::metadata).defaulted().skip_if_empty());
  }
};

struct DeferredToolRecord {
  static constexpr std::string_view kSchema = core::schema::kDeferredToolRecord;
  static constexpr std::uint32_t kVersion = 1;

  std::string deferred_id{};
  std::uint64_t revision = 1;
  std::string session_id{};
  std::string run_id{};
  std::string tool_call_id{};
  std::string tool_name{};
  base::Json request{};
  ExecutionStatus status = ExecutionStatus::waiting;
  base::Json response{};
  base::Timestamp created_at{};
  base::Timestamp updated_at{};
  core::TraceContext trace_context{};
  base::JsonObject metadata{};

  // A waiting record for a return whose "control_flow" is exactly "call_deferred"; none otherwise.
  static std::optional<DeferredToolRecord> from_tool_return(const HitlToolReturn& input,
                                                            const base::Clock& clock = *base::system_clock());

  friend bool operator==(const DeferredToolRecord& a, const DeferredToolRecord& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using D = DeferredToolRecord;
    return std::make_tuple(
        field("deferred_id", &D::deferred_id), field("revision", &D::revision).defaulted(),
        field("session_id", &D::session_id), field("run_id", &D::run_id), field("tool_call_id", &D::tool_call_id),
        field("tool_name", &D::tool_name), field("request", &D::request).defaulted().skip_if_default(),
        field("status", &D::status), field("response", &D::response).defaulted().skip_if_default(),
        field("created_at", &D::created_at), field("updated_at", &D::updated_at),
        field("trace_context", &D::trace_context).defaulted().skip_if_default(),
        field("metadata", &D::metadata).defaulted().skip_if_empty());
  }
};

// A host's result for one deferred call (read only).
struct DeferredToolResult {
  std::string deferred_id{};
  ExecutionStatus status = ExecutionStatus::completed;
  base::Json response{};
  base::JsonObject metadata{};
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = DeferredToolResult;
    return std::make_tuple(field("deferred_id", &R::deferred_id), field("status", &R::status),
                           field("response", &R::response).defaulted(),
                           field("metadata", &R::metadata).defaulted());
  }
};

struct DeferredToolResults {
  std::vector<DeferredToolResult> results{};
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("results", &DeferredToolResults::results).defaulted());
  }
};

// A host's decision on one approval, kept in memory only.
struct ApproveTool {
  std::optional<std::string> decided_by{};
  std::optional<std::string> reason{};
  std::optional<base::Json> override_arguments{};
  base::JsonObject metadata{};
};
struct DenyTool {
  std::optional<std::string> decided_by{};
  std::optional<std::string> reason{};
  base::JsonObject metadata{};
};
struct ToolApprovalDecision {
  std::variant<ApproveTool, DenyTool> decision{};

  // The decision to store, decided now; an approval's override arguments go into its metadata.
  ApprovalDecision into_approval_decision(const base::Clock& clock = *base::system_clock()) &&;
};

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::ApprovalDecision);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::ApprovalRecord);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DeferredToolRecord);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DeferredToolResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DeferredToolResults);
