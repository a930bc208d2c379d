#pragma once
// The model review of shell commands. When the host supplies a `ShellReviewHandle`, a reviewer
// model rates each command's risk from its text, its execution and workspace context and earlier
// reviews; commands below the threshold run, the others stop for a human approval or are refused.
// The handle remembers the last ten reviews for later prompts and for approvals given afterwards.

#include <boost/describe/enum.hpp>

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/runtime/tracing/trace.hpp"
#include "quorvantis/tools/error.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles {

namespace policy {

// Ordered: the threshold is the lowest level that needs approval.
enum class ShellReviewRiskLevel { low, medium, high, extra_high };
BOOST_DESCRIBE_ENUM(ShellReviewRiskLevel, low, medium, high, extra_high)

std::string_view risk_level_name(ShellReviewRiskLevel level);

// The review's policy with its reviewer model resolved; fixed once the handle is built.
struct ShellReviewConfig {
  std::optional<model::ModelSettings> model_settings;
  // Absent: the default system prompt. An empty text is sent as it is.
  std::optional<std::string> system_prompt;
  std::shared_ptr<const model::ModelAdapter> model;
  bool enabled = false;
  context::ShellReviewAction on_needs_approval = context::ShellReviewAction::defer;
  ShellReviewRiskLevel risk_threshold = ShellReviewRiskLevel::high;
};

}  // namespace policy

// The tool whose commands are reviewed.
inline constexpr std::string_view kShellExecTool = "shell_exec";
inline constexpr std::size_t kShellReviewRecordLimit = 10;
inline constexpr std::string_view kShellReviewDisabledReason = "Shell review is disabled.";

struct ShellReviewDecision {
  policy::ShellReviewRiskLevel risk_level = policy::ShellReviewRiskLevel::low;
  std::string reason;
  bool operator==(const ShellReviewDecision&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("risk_level", &ShellReviewDecision::risk_level),
                           field("reason", &ShellReviewDecision::reason));
  }
};

struct ShellReviewContextSnapshot {
  std::optional<std::uint64_t> timeout_seconds;
  std::vector<std::string> allowed_paths;
  std::optional<std::string> tool_call_id;
  std::optional<std::string> default_cwd;
  std::optional<std::string> shell_platform;
  std::optional<std::string> shell_executable;
  bool tool_call_approved = false;
  bool operator==(const ShellReviewContextSnapshot&) const = default;

  base::Json to_metadata() const;
};

struct ShellReviewPreviousDecision {
  bool approved = false;
  policy::ShellReviewRiskLevel risk_level = policy::ShellReviewRiskLevel::low;
  std::string reason;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  bool operator==(const ShellReviewPreviousDecision&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = ShellReviewPreviousDecision;
    return std::make_tuple(field("approved", &P::approved), field("risk_level", &P::risk_level),
                           field("reason", &P::reason), field("command", &P::command), field("cwd", &P::cwd));
  }
};

struct ShellReviewFingerprint {
  std::string command;
  std::vector<std::string> environment_keys;
  std::optional<std::string> cwd;
  bool background = false;
  bool operator==(const ShellReviewFingerprint&) const = default;
};

struct ShellReviewRequest {
  std::optional<ShellReviewContextSnapshot> context;
  std::string command;
  // Sorted by byte order.
  std::vector<std::string> environment_keys;
  std::vector<ShellReviewPreviousDecision> previous_shell_reviews;
  std::optional<std::string> cwd;
  bool background = false;
  bool operator==(const ShellReviewRequest&) const = default;

  // The reviewer's user prompt. The command cannot close its own block (each "</command" is written
  // "<\/command"), and a line feed inside an earlier command or cwd is written as "\n", so neither
  // can forge prompt structure.
  std::string to_prompt() const;
  ShellReviewFingerprint command_fingerprint() const;
  base::Json to_approval_metadata(const ShellReviewDecision& decision) const;
};

struct ShellReviewRecord {
  ShellReviewRequest request;
  ShellReviewDecision decision;
  std::optional<std::string> tool_call_id;
  base::Timestamp created_at;
  bool approved = false;
};

// Turns the review on. Shared by every call that finds it; its records outlive runs.
class ShellReviewHandle {
 public:
  explicit ShellReviewHandle(policy::ShellReviewConfig config,
                             std::shared_ptr<const base::Clock> clock = base::system_clock());

  const policy::ShellReviewConfig& config() const { return config_; }
  base::Timestamp now() const { return clock_->now(); }

  // Drops the oldest record when ten are held.
  void push_record(ShellReviewRecord record);
  // The newest record of the call id, else the newest of an equal fingerprint, becomes approved.
  void update_last_matching_approval(const std::optional<std::string>& tool_call_id,
                                     const ShellReviewFingerprint& fingerprint);
  // Oldest first.
  std::vector<ShellReviewRecord> records() const;

 private:
  policy::ShellReviewConfig config_;
  std::shared_ptr<const base::Clock> clock_;
  mutable std::mutex mutex_;
  std::deque<ShellReviewRecord> records_;
};

// The reviewer model of a configured name, or none.
using ShellReviewModelResolver =
    std::function<std::shared_ptr<const model::ModelAdapter>(std::string_view model_name)>;

// A handle from the context configuration. Enabled with no model that resolves (none named, or an
// unknown name) is an error rather than a handle that waves every command through.
std::expected<std::shared_ptr<ShellReviewHandle>, std::string> make_shell_review_handle(
    const context::ShellReviewConfig& config, const ShellReviewModelResolver& resolve_model,
    std::shared_ptr<const base::Clock> clock = base::system_clock());

struct ShellReviewOutcome {
  struct Run {};
  std::variant<Run, tools::ToolResult, tools::ToolError> value;

  static ShellReviewOutcome run() { return {Run{}}; }
  static ShellReviewOutcome respond(tools::ToolResult result) { return {std::move(result)}; }
  static ShellReviewOutcome fail(tools::ToolError error) { return {std::move(error)}; }
  bool runs() const { return std::holds_alternative<Run>(value); }
};

// The review of one command before `shell_exec` runs it. The tool context must outlive the awaited
// call.
boost::asio::awaitable<ShellReviewOutcome> review_shell_command_or_block(
    ShellReviewContextSnapshot context, std::vector<std::string> environment_keys,
    const tools::ToolContext& tool_context, std::string command, std::optional<std::string> cwd,
    std::uint64_t timeout_seconds, bool background);

// ---- The steps of a review ----

std::string py_string_list(const std::vector<std::string>& items);
// "tool_call_id" of the context's metadata, else "quorvantis.tool_call_id"; only a string counts.
std::optional<std::string> tool_call_id(const tools::ToolContext& tool_context);
// The call's own records first, then those of the same command, then the rest; newest first each.
std::vector<ShellReviewPreviousDecision> previous_shell_reviews(const ShellReviewHandle& handle,
                                                                const ShellReviewRequest& request,
                                                                const std::optional<std::string>& tool_call_id);

std::string_view default_shell_review_system_prompt();
model::ModelRequest shell_review_model_request(const policy::ShellReviewConfig& config,
                                               const ShellReviewRequest& request);
model::ModelRequestParameters shell_review_request_params();
std::optional<ShellReviewDecision> parse_shell_review_decision(const model::ModelResponse& response);

// The request context of one reviewer call and, when the call has a trace recorder, its open span.
class ShellReviewModelTrace {
 public:
  model::ModelRequestContext request_context;
  std::optional<runtime::ActiveSpan> span;

  void record_response(const model::ModelResponse& response) const;
};
ShellReviewModelTrace shell_review_model_trace(const tools::ToolContext& tool_context,
                                               const model::ModelAdapter& model);
void record_shell_review_usage(const tools::ToolContext& tool_context, const model::ModelResponse& response);

}  // namespace quorvantis::bundles

QUORVANTIS_DECLARE_RECORD(quorvantis::bundles::ShellReviewDecision);
QUORVANTIS_DECLARE_RECORD(quorvantis::bundles::ShellReviewPreviousDecision);
