#pragma once
// `AgentCapability`: the extension interface around a run. A capability names itself and its
// ordering constraints (`spec`) and may react at sixteen points of a run. Every point has a plain
// hook and a `_with_context` twin that also receives the agent's context; the run phases call only
// the twins. A default twin awaits the plain hook, a default plain hook succeeds without changing
// anything, so an implementation overrides the level it needs.
//
// Capabilities are shared between runs and may be called by several runs at once: per-run data
// belongs in the run state or the context, not in the capability.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/shared_list.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/runtime/capabilities/capability_order_error.hpp"
#include "quorvantis/runtime/vocabulary/agent_input.hpp"
#include "quorvantis/stream/stream_record.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::runtime {

namespace asio = boost::asio;

struct CapabilityOrdering {
  // Capabilities that must come before this one.
  std::vector<CapabilityId> after;
  // Capabilities that must come after this one.
  std::vector<CapabilityId> before;

  bool operator==(const CapabilityOrdering&) const = default;
};

struct CapabilitySpec {
  CapabilityId id;
  CapabilityOrdering ordering;
  std::optional<std::string> description;
  base::JsonObject metadata;

  CapabilitySpec() = default;
  explicit CapabilitySpec(CapabilityId id) : id(std::move(id)) {}
  CapabilitySpec with_ordering(CapabilityOrdering new_ordering) && {
    ordering = std::move(new_ordering);
    return std::move(*this);
  }
};

// How a hook fails. `retry` is accepted only where the final output is validated and
// `skip_model_request` only by the request phase; elsewhere `Agent::capability_error` turns them
// into run errors.
class CapabilityError {
 public:
  enum class Kind : std::uint8_t { retry, skip_model_request, failed, cancelled };

  static CapabilityError retry(std::string message) { return {Kind::retry, std::move(message), {}}; }
  static CapabilityError skip_model_request(model::ModelResponse response) {
    return {Kind::skip_model_request, {}, std::move(response)};
  }
  static CapabilityError failed(std::string message) { return {Kind::failed, std::move(message), {}}; }
  static CapabilityError cancelled(std::string message) { return {Kind::cancelled, std::move(message), {}}; }

  Kind kind() const { return kind_; }
  // The text of retry, failed and cancelled.
  const std::string& message() const { return message_; }
  // The response to use instead of calling the model; set for skip_model_request only.
  const std::optional<model::ModelResponse>& response() const { return response_; }
  std::optional<model::ModelResponse> take_response() && { return std::move(response_); }

 private:
  CapabilityError(Kind kind, std::string message, std::optional<model::ModelResponse> response)
      : kind_(kind), message_(std::move(message)), response_(std::move(response)) {}

  Kind kind_;
  std::string message_;
  std::optional<model::ModelResponse> response_;
};

enum class RetryKind : std::uint8_t { output = 0, tool = 1 };

template <class T>
using CapabilityResult = std::expected<T, CapabilityError>;
template <class T>
using CapabilityTask = asio::awaitable<CapabilityResult<T>>;

using context::AgentContext;
using context::AgentRunState;
using ToolDefinitionList = base::SharedList<model::ToolDefinition>;

// Hooks take the run state and (twins) the context by reference; both are lent exclusively to the
// hook while it runs. Lists come by value and the hook returns the list that replaces them.
class AgentCapability {
 public:
  virtual ~AgentCapability() = default;

  // Default: the implementation's type name as id, no ordering constraints.
  virtual CapabilitySpec spec() const;

  virtual CapabilityTask<void> on_run_start(AgentRunState& state) const;
  virtual CapabilityTask<void> on_run_start_with_context(AgentRunState& state, AgentContext& context) const;
  virtual CapabilityTask<AgentInput> prepare_run_input(AgentRunState& state, AgentInput input) const;
  virtual CapabilityTask<AgentInput> prepare_run_input_with_context(AgentRunState& state, AgentContext& context,
                                                                    AgentInput input) const;
  // The history comes shared with the run: answering it unchanged copies nothing, and the first
  // change through `mutate` copies it.
  virtual CapabilityTask<model::MessageHistory> prepare_model_messages(AgentRunState& state,
                                                                       model::MessageHistory messages) const;
  virtual CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      AgentRunState& state, AgentContext& context, model::MessageHistory messages) const;
  virtual CapabilityTask<model::MessageHistory> prepare_provider_messages(AgentRunState& state,
                                                                          model::MessageHistory messages) const;
  virtual CapabilityTask<model::MessageHistory> prepare_provider_messages_with_context(
      AgentRunState& state, AgentContext& context, model::MessageHistory messages) const;
  // The offered tools come shared with the step like the history: answering them unchanged copies
  // nothing and spares the check of the answer.
  virtual CapabilityTask<ToolDefinitionList> prepare_tools(AgentRunState& state, ToolDefinitionList tools) const;
  virtual CapabilityTask<ToolDefinitionList> prepare_tools_with_context(AgentRunState& state, AgentContext& context,
                                                                        ToolDefinitionList tools) const;
  virtual CapabilityTask<void> before_model_request(AgentRunState& state, model::ModelRequest& request,
                                                    std::optional<model::ModelSettings>& settings) const;
  virtual CapabilityTask<void> before_model_request_with_context(AgentRunState& state, AgentContext& context,
                                                                 model::ModelRequest& request,
                                                                 std::optional<model::ModelSettings>& settings) const;
  virtual CapabilityTask<void> after_model_response(AgentRunState& state, model::ModelResponse& response) const;
  virtual CapabilityTask<void> before_tool_execution(AgentRunState& state, tools::ToolContext& tool_context,
                                                     const model::ToolCallPart& call) const;
  virtual CapabilityTask<void> before_tool_execution_with_context(AgentRunState& state, AgentContext& context,
                                                                  tools::ToolContext& tool_context,
                                                                  const model::ToolCallPart& call) const;
  virtual CapabilityTask<void> after_tool_result(AgentRunState& state, const model::ToolCallPart& call,
                                                 model::ToolReturnPart& result) const;
  virtual CapabilityTask<void> after_tool_result_with_context(AgentRunState& state, AgentContext& context,
                                                              const model::ToolCallPart& call,
                                                              model::ToolReturnPart& result) const;
  virtual CapabilityTask<void> after_model_response_with_context(AgentRunState& state, AgentContext& context,
                                                                 model::ModelResponse& response) const;
  virtual CapabilityTask<void> before_output_validation(AgentRunState& state, const std::string& output) const;
  virtual CapabilityTask<void> before_output_validation_with_context(AgentRunState& state, AgentContext& context,
                                                                     const std::string& output) const;
  virtual CapabilityTask<void> validate_output(AgentRunState& state, const std::string& output) const;
  virtual CapabilityTask<void> validate_output_with_context(AgentRunState& state, AgentContext& context,
                                                            const std::string& output) const;
  virtual CapabilityTask<void> after_output_validation(AgentRunState& state, const std::string& output) const;
  virtual CapabilityTask<void> after_output_validation_with_context(AgentRunState& state, AgentContext& context,
                                                                    const std::string& output) const;
  // Whether `on_checkpoint` (or its twin) may do anything: a checkpoint copies the whole run state,
  // and a run whose executor keeps none builds one only when a capability hooks them.
  virtual bool hooks_checkpoints() const { return true; }
  virtual CapabilityTask<void> on_checkpoint(AgentRunState& state, context::AgentCheckpoint& checkpoint) const;
  virtual CapabilityTask<void> on_checkpoint_with_context(AgentRunState& state, AgentContext& context,
                                                          context::AgentCheckpoint& checkpoint) const;
  virtual CapabilityTask<void> on_retry(AgentRunState& state, RetryKind kind, std::uint64_t attempt) const;
  virtual CapabilityTask<void> on_stream_event(AgentRunState& state, const stream::AgentStreamRecord& record) const;
  virtual CapabilityTask<void> on_stream_event_with_context(AgentRunState& state, AgentContext& context,
                                                            const stream::AgentStreamRecord& record) const;
  // The text is the tool's name for a tool retry and the retry message for an output retry; the
  // default twin does not pass it on.
  virtual CapabilityTask<void> on_retry_with_context(AgentRunState& state, AgentContext& context, RetryKind kind,
                                                     std::uint64_t attempt, const std::string& text) const;
  virtual CapabilityTask<void> on_run_complete(AgentRunState& state) const;
  virtual CapabilityTask<void> on_run_complete_with_context(AgentRunState& state, AgentContext& context) const;
};

using CapabilityPtr = std::shared_ptr<const AgentCapability>;

}  // namespace quorvantis::runtime
