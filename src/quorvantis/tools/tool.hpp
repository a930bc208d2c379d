#pragma once
// The one interface every tool implements, what a call receives (its context) and returns (its
// result), and the tool metadata keys the framework reads.
//
// Tools are shared handles used by many runs and threads at once: per-call state lives in the
// call (its `ToolContext`), never in the tool.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/shared_json.hpp"
#include "quorvantis/context/dependency_store.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/tools/error.hpp"

namespace quorvantis::context {
class AgentContext;
}

namespace quorvantis::tools {

namespace asio = boost::asio;

// Tool metadata keys read by the framework.
inline constexpr std::string_view kToolKindKey = "quorvantis_tool_kind";
inline constexpr std::string_view kToolResultIsErrorKey = "quorvantis_tool_result_is_error";
inline constexpr std::string_view kToolDependenciesKey = "quorvantis_tool_dependencies";
inline constexpr std::string_view kSelfManagedHitlKey = "quorvantis_self_managed_hitl";
inline constexpr std::string_view kNestedToolInvokerKey = "quorvantis_nested_tool_invoker";
inline constexpr std::string_view kNestedToolCallLimitKey = "quorvantis_nested_tool_call_limit";
inline constexpr std::string_view kNestedResultMaxBytesKey = "quorvantis_nested_result_max_bytes";
inline constexpr std::string_view kAutoInheritKey = "auto_inherit";
inline constexpr std::string_view kMaxRetriesKey = "max_retries";
inline constexpr std::string_view kTimeoutMsKey = "timeout_ms";

// Whether code actions may call a tool; `default` and `eligible` are treated alike.
enum class CodeactEligibility : std::uint8_t { default_ = 0, eligible = 1, ineligible = 2 };

enum class ToolKind : std::uint8_t { function = 0, output = 1, external = 2, unapproved = 3, deferred = 4 };

std::string_view tool_kind_name(ToolKind kind);

// The kind named by "quorvantis_tool_kind" when it is one of the five names (case matters).
std::optional<ToolKind> tool_metadata_kind(const base::JsonObject& metadata);
void set_tool_metadata_kind(base::JsonObject& metadata, ToolKind kind);
// The trimmed, non-empty strings of the array under `key`, each once, in first-seen order.
std::vector<std::string> read_tool_metadata_string_list(const base::JsonObject& metadata, std::string_view key);
// Adds the trimmed, non-empty values not yet listed; an empty list removes the key.
void extend_tool_metadata_string_list(base::JsonObject& metadata, std::string_view key,
                                      const std::vector<std::string>& values);

// The call a tool serves, found in the call's dependency store.
struct ToolCallIdentity {
  static constexpr std::string_view kDependencyKey = "quorvantis_tools::context::ToolCallIdentity";
  std::string tool_call_id;
};

// A human decision carried into a resumed call. JSON: tagged by "status".
struct ToolApproved {
  static constexpr std::string_view kKind = "approved";
  std::optional<base::Json> override_arguments{};
  base::JsonObject metadata{};
  bool operator==(const ToolApproved&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("override_arguments", &ToolApproved::override_arguments),
                           field("metadata", &ToolApproved::metadata).defaulted().skip_if_empty());
  }
};

struct ToolDenied {
  static constexpr std::string_view kKind = "denied";
  std::optional<std::string> reason{};
  base::JsonObject metadata{};
  bool operator==(const ToolDenied&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("reason", &ToolDenied::reason),
                           field("metadata", &ToolDenied::metadata).defaulted().skip_if_empty());
  }
};

using ToolApprovalState = std::variant<ToolApproved, ToolDenied>;

}  // namespace quorvantis::tools

template <>
struct quorvantis::base::VariantTag<quorvantis::tools::ToolApprovalState> {
  static constexpr std::string_view key = "status";
};

namespace quorvantis::tools {

base::Json approval_state_to_json(const ToolApprovalState& state);
base::Decoded<ToolApprovalState> approval_state_from_json(const base::Json& json);

// What one call receives besides its arguments. Owned by the call.
struct ToolContext {
  std::string run_id;
  std::string conversation_id;
  std::uint64_t run_step = 0;
  std::uint64_t retry = 0;
  std::uint64_t max_retries = 0;
  core::TraceContext trace_context;
  base::JsonObject metadata;
  base::JsonObject context_metadata;
  std::optional<ToolApprovalState> approval;
  std::optional<base::Json> deferred_result;
  core::CancellationToken cancellation_token;
  context::DependencyStore dependencies;

  ToolContext() = default;
  ToolContext(std::string run_id, std::string conversation_id, std::uint64_t run_step)
      : run_id(std::move(run_id)), conversation_id(std::move(conversation_id)), run_step(run_step) {}

  // Puts a new identity into `dependencies`, replacing an earlier one.
  ToolContext with_tool_call_id(std::string id) &&;
  // Carries an identity held by the current store over into `store`, then installs it.
  ToolContext with_dependencies(context::DependencyStore store) &&;
  ToolContext with_trace_context(core::TraceContext trace) &&;
  ToolContext with_cancellation_token(core::CancellationToken token) &&;
  ToolContext with_approval(ToolApprovalState state) &&;

  // The id of the identity in `dependencies`, if any.
  std::optional<std::string> tool_call_id() const;
};

// What a successful call returns. The value is shared, not copied, by the copies of the result and
// by the tool return made from it.
struct ToolResult {
  base::SharedJson value;
  std::optional<base::Json> app_value;
  std::optional<base::Json> model_content;
  std::optional<base::Json> user_content;
  base::JsonObject metadata;
  base::JsonObject private_metadata;

  ToolResult() = default;
  explicit ToolResult(base::SharedJson value) : value(std::move(value)) {}

  ToolResult with_app_value(base::Json v) &&;
  ToolResult with_model_content(base::Json v) &&;
  ToolResult with_user_content(base::Json v) &&;
  ToolResult with_private_metadata(base::JsonObject map) &&;
  // Replaces the metadata; a result once marked as an error stays marked.
  ToolResult with_metadata(base::JsonObject map) &&;
};

// The outcome of one call (and of one attempt, as the execution hooks see it).
using ToolOutcome = std::expected<ToolResult, ToolError>;
using ToolExecutionOutcome = ToolOutcome;

// What `preprocess_user_input` answers.
struct PreprocessOutcome {
  std::optional<base::Json> value;
  base::JsonObject metadata;
};

class Tool {
 public:
  virtual ~Tool() = default;

  virtual std::string name() const = 0;
  virtual std::optional<std::string> description() const = 0;
  virtual base::Json parameters_schema() const = 0;
  virtual base::JsonObject metadata() const = 0;
  // The metadata itself, for a tool that keeps it as it is: readers of a key then need no copy. Null for
  // a tool that builds it on each call. A tool that returns it must return what metadata() would.
  virtual const base::JsonObject* kept_metadata() const { return nullptr; }
  virtual std::optional<std::uint64_t> max_retries() const { return std::nullopt; }
  virtual std::optional<std::uint64_t> timeout_ms() const { return std::nullopt; }
  virtual std::optional<base::Json> return_schema() const { return std::nullopt; }
  virtual std::optional<bool> strict_schema() const { return std::nullopt; }
  virtual std::optional<bool> sequential() const { return std::nullopt; }
  virtual bool is_available(const context::AgentContext&) const { return true; }
  // The name the context files this tool's capability grant under.
  virtual std::optional<std::string> capability_grant_name() const { return name(); }
  virtual CodeactEligibility codeact_eligibility(const context::AgentContext&) const {
    return CodeactEligibility::default_;
  }
  // Context capabilities the framework grants this tool whatever the host grants: the tool-search
  // handle of the framework's own search tools and of the tools they load.
  virtual std::set<std::string> framework_context_capabilities() const { return {}; }
  virtual asio::awaitable<ToolOutcome> call(ToolContext context, base::Json arguments) const = 0;
  virtual asio::awaitable<std::expected<PreprocessOutcome, ToolError>> preprocess_user_input(
      ToolContext context, base::Json input) const;
  // Built from operations name to sequential, with "max_retries" and "timeout_ms" in the metadata
  // when the tool has them.
  virtual model::ToolDefinition definition() const;
  // True for a tool offered the same everywhere: its definition never changes, and it keeps the
  // default `is_available` and `prepare_definition`. A registry of such tools lists them once.
  virtual bool fixed_definition() const { return false; }
  // None hides the tool for this context.
  virtual std::optional<model::ToolDefinition> prepare_definition(const context::AgentContext&,
                                                                  model::ToolDefinition definition) const {
    return definition;
  }
};

using ToolPtr = std::shared_ptr<const Tool>;

// `read(metadata)` over the tool's metadata, without a copy when the tool keeps it.
template <class Read>
auto read_metadata(const Tool& tool, Read&& read) {
  if (const base::JsonObject* kept = tool.kept_metadata()) return std::forward<Read>(read)(*kept);
  const base::JsonObject built = tool.metadata();
  return std::forward<Read>(read)(built);
}

// Whether the tool's metadata holds the boolean true under `key`.
inline bool metadata_flag(const Tool& tool, std::string_view key) {
  return read_metadata(tool, [key](const base::JsonObject& metadata) { return base::json_flag(metadata, key); });
}

}  // namespace quorvantis::tools

QUORVANTIS_DECLARE_RECORD(quorvantis::tools::ToolApproved);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::ToolDenied);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::ToolApprovalState);
