#include "quorvantis/runtime/capabilities/capability.hpp"

#include <typeinfo>

#include <boost/core/demangle.hpp>

namespace quorvantis::runtime {

namespace {
CapabilityResult<void> done() { return {}; }
}  // namespace

CapabilitySpec AgentCapability::spec() const { return CapabilitySpec(boost::core::demangle(typeid(*this).name())); }

CapabilityTask<void> AgentCapability::on_run_start(AgentRunState&) const { co_return done(); }
CapabilityTask<void> AgentCapability::on_run_start_with_context(AgentRunState& state, AgentContext&) const {
  co_return co_await on_run_start(state);
}

CapabilityTask<AgentInput> AgentCapability::prepare_run_input(AgentRunState&, AgentInput input) const {
  co_return input;
}
CapabilityTask<AgentInput> AgentCapability::prepare_run_input_with_context(AgentRunState& state, AgentContext&,
                                                                           AgentInput input) const {
  co_return co_await prepare_run_input(state, std::move(input));
}

CapabilityTask<model::MessageHistory> AgentCapability::prepare_model_messages(AgentRunState&,
                                                                              model::MessageHistory messages) const {
  co_return messages;
}
CapabilityTask<model::MessageHistory> AgentCapability::prepare_model_messages_with_context(
    AgentRunState& state, AgentContext&, model::MessageHistory messages) const {
  co_return co_await prepare_model_messages(state, std::move(messages));
}

CapabilityTask<model::MessageHistory> AgentCapability::prepare_provider_messages(
    AgentRunState&, model::MessageHistory messages) const {
  co_return messages;
}
CapabilityTask<model::MessageHistory> AgentCapability::prepare_provider_messages_with_context(
    AgentRunState& state, AgentContext&, model::MessageHistory messages) const {
  co_return co_await prepare_provider_messages(state, std::move(messages));
}

CapabilityTask<ToolDefinitionList> AgentCapability::prepare_tools(AgentRunState&, ToolDefinitionList tools) const {
  co_return tools;
}
CapabilityTask<ToolDefinitionList> AgentCapability::prepare_tools_with_context(AgentRunState& state, AgentContext&,
                                                                               ToolDefinitionList tools) const {
  co_return co_await prepare_tools(state, std::move(tools));
}

CapabilityTask<void> AgentCapability::before_model_request(AgentRunState&, model::ModelRequest&,
                                                           std::optional<model::ModelSettings>&) const {
  co_return done();
}
CapabilityTask<void> AgentCapability::before_model_request_with_context(
    AgentRunState& state, AgentContext&, model::ModelRequest& request,
    std::optional<model::ModelSettings>& settings) const {
  co_return co_await before_model_request(state, request, settings);
}

CapabilityTask<void> AgentCapability::after_model_response(AgentRunState&, model::ModelResponse&) const {
  co_return done();
}
CapabilityTask<void> AgentCapability::after_model_response_with_context(AgentRunState& state, AgentContext&,
                                                                        model::ModelResponse& response) const {
  co_return co_await after_model_response(state, response);
}

CapabilityTask<void> AgentCapability::before_tool_execution(AgentRunState&, tools::ToolContext&,
                                                            const model::ToolCallPart&) const {
  co_return done();
}
CapabilityTask<void> AgentCapability::before_tool_execution_with_context(AgentRunState& state, AgentContext&,
                                                                         tools::ToolContext& tool_context,
                                                                         const model::ToolCallPart& call) const {
  co_return co_await before_tool_execution(state, tool_context, call);
}

CapabilityTask<void> AgentCapability::after_tool_result(AgentRunState&, const model::ToolCallPart&,
                                                        model::ToolReturnPart&) const {
  co_return done();
}
CapabilityTask<void> AgentCapability::after_tool_result_with_context(AgentRunState& state, AgentContext&,
                                                                     const model::ToolCallPart& call,
                                                                     model::ToolReturnPart& result) const {
  co_return co_await after_tool_result(state, call, result);
}

CapabilityTask<void> AgentCapability::before_output_validation(AgentRunState&, const std::string&) const {
  co_return done();
}
CapabilityTask<void> AgentCapability::before_output_validation_with_context(AgentRunState& state, AgentContext&,
                                                                            const std::string& output) const {
  co_return co_await before_output_validation(state, output);
}

CapabilityTask<void> AgentCapability::validate_output(AgentRunState&, const std::string&) const { co_return done(); }
CapabilityTask<void> AgentCapability::validate_output_with_context(AgentRunState& state, AgentContext&,
                                                                   const std::string& output) const {
  co_return co_await validate_output(state, output);
}

CapabilityTask<void> AgentCapability::after_output_validation(AgentRunState&, const std::string&) const {
  co_return done();
}
CapabilityTask<void> AgentCapability::after_output_validation_with_context(AgentRunState& state, AgentContext&,
                                                                           const std::string& output) const {
  co_return co_await after_output_validation(state, output);
}

CapabilityTask<void> AgentCapability::on_checkpoint(AgentRunState&, context::AgentCheckpoint&) const {
  co_return done();
}
CapabilityTask<void> AgentCapability::on_checkpoint_with_context(AgentRunState& state, AgentContext&,
                                                                 context::AgentCheckpoint& checkpoint) const {
  co_return co_await on_checkpoint(state, checkpoint);
}

CapabilityTask<void> AgentCapability::on_retry(AgentRunState&, RetryKind, std::uint64_t) const { co_return done(); }

CapabilityTask<void> AgentCapability::on_stream_event(AgentRunState&, const stream::AgentStreamRecord&) const {
  co_return done();
}
CapabilityTask<void> AgentCapability::on_stream_event_with_context(AgentRunState& state, AgentContext&,
                                                                   const stream::AgentStreamRecord& record) const {
  co_return co_await on_stream_event(state, record);
}

CapabilityTask<void> AgentCapability::on_retry_with_context(AgentRunState& state, AgentContext&, RetryKind kind,
                                                            std::uint64_t attempt, const std::string&) const {
  co_return co_await on_retry(state, kind, attempt);
}

CapabilityTask<void> AgentCapability::on_run_complete(AgentRunState&) const { co_return done(); }
CapabilityTask<void> AgentCapability::on_run_complete_with_context(AgentRunState& state, AgentContext&) const {
  co_return co_await on_run_complete(state);
}

}  // namespace quorvantis::runtime
