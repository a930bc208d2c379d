#include "quorvantis/stream/display/projector.hpp"

#include <string>
#include <utility>
#include <variant>

#include "quorvantis/stream/display/custom.hpp"
#include "quorvantis/stream/display/model_output.hpp"
#include "quorvantis/stream/display/run.hpp"
#include "quorvantis/stream/display/tool.hpp"

namespace quorvantis::stream {

namespace {

std::vector<DisplayMessage> one(DisplayMessage message) {
  std::vector<DisplayMessage> out;
  out.push_back(std::move(message));
  return out;
}

std::vector<DisplayMessage> dispatch(const DisplayProjectionContext& context, const AgentStreamRecord& record,
                                     std::string run_id, const base::Clock& clock) {
  const auto sequence = record.sequence;
  return std::visit(
      [&](const auto& e) -> std::vector<DisplayMessage> {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, RunStartEvent>) {
          return one(run::project_run_started(context, record, std::move(run_id), e.conversation_id, clock));
        } else if constexpr (std::is_same_v<E, CustomEvent>) {
          return custom::project_custom_event(context, sequence, std::move(run_id), e.event->kind, e.event->payload,
                                              e.event->metadata, clock);
        } else if constexpr (std::is_same_v<E, ModelStreamEvent>) {
          return model_output::project_model_stream(context, sequence, std::move(run_id), *e.event, clock);
        } else if constexpr (std::is_same_v<E, ModelResponseEvent>) {
          return model_output::project_model_response(context, sequence, std::move(run_id), *e.response, clock);
        } else if constexpr (std::is_same_v<E, CheckpointEvent>) {
          return one(run::project_checkpoint(context, sequence, std::move(run_id), e.node, e.step, clock));
        } else if constexpr (std::is_same_v<E, SuspendedEvent>) {
          return one(run::project_run_cancelled(context, sequence, std::move(run_id), e.node, e.reason, clock));
        } else if constexpr (std::is_same_v<E, ToolCallEvent>) {
          return tool::project_tool_call_messages(context, sequence, std::move(run_id), *e.call, false, clock);
        } else if constexpr (std::is_same_v<E, ToolReturnEvent>) {
          return tool::project_tool_return_messages(context, sequence, std::move(run_id), *e.tool_return, clock);
        } else if constexpr (std::is_same_v<E, SteeringGuardEvent>) {
          return one(run::project_steering_guard(context, sequence, std::move(run_id), e.step, e.prompt, clock));
        } else if constexpr (std::is_same_v<E, RunCompleteEvent>) {
          return one(run::project_run_completed(context, sequence, std::move(run_id), e.output, clock));
        } else if constexpr (std::is_same_v<E, RunCancelledEvent>) {
          return one(run::project_run_terminal_cancelled(context, sequence, std::move(run_id), e.reason, clock));
        } else if constexpr (std::is_same_v<E, RunFailedEvent>) {
          return one(run::project_run_failed(context, sequence, std::move(run_id), e.error_kind, e.message, clock));
        } else {
          // Node start and completion, model requests and output retries have no display form.
          return {};
        }
      },
      record.event);
}

// The marks of a subagent's record, inserted in this order, each replacing what the key held.
void mark_source(DisplayMessage& message, const AgentStreamSource& source) {
  message.agent_id = source.agent_id.str();
  message.agent_name = source.agent_name;
  auto& metadata = message.metadata;
  metadata.insert_or_assign("source_kind", "subagent");
  metadata.insert_or_assign("source_agent_id", source.agent_id.str());
  metadata.insert_or_assign("source_agent_name", source.agent_name);
  if (source.task_id) metadata.insert_or_assign("source_task_id", *source.task_id);
  metadata.insert_or_assign("source_sequence", source.source_sequence);
}

}  // namespace

DefaultDisplayMessageProjector::DefaultDisplayMessageProjector(std::shared_ptr<const base::Clock> clock)
    : clock_(std::move(clock)) {}

boost::asio::awaitable<std::vector<DisplayMessage>> DefaultDisplayMessageProjector::project(
    const DisplayProjectionContext& context, const AgentStreamRecord& record) const {
  co_return project_record(context, record);
}

std::vector<DisplayMessage> DefaultDisplayMessageProjector::project_records(
    const DisplayProjectionContext& context, std::span<const AgentStreamRecord> records) const {
  std::vector<DisplayMessage> out;
  for (const auto& record : records) {
    auto messages = project_record(context, record);
    if (out.empty()) {
      out = std::move(messages);
    } else {
      for (auto& m : messages) out.push_back(std::move(m));
    }
  }
  return out;
}

std::vector<DisplayMessage> DefaultDisplayMessageProjector::project_record(const DisplayProjectionContext& context,
                                                                           const AgentStreamRecord& record) const {
  if (record.is_subagent_steering_event()) return {};
  // Of the effective context only the run id differs: a subagent's own run when its source names one.
  std::string run_id = record.source && record.source->run_id ? record.source->run_id->str() : context.run_id;
  auto messages = dispatch(context, record, std::move(run_id), *clock_);
  if (record.source) {
    for (auto& message : messages) mark_source(message, *record.source);
  }
  return messages;
}

}  // namespace quorvantis::stream
