#pragma once
// The two capabilities that put context blocks into the conversation before each model call: the
// runtime block (identity, time, usage, tasks, notes, reminders), rebuilt for every provider call
// and only ever present in the request being sent, and the environment block, written into the
// history once per conversation and again after compaction or a handoff rebuilt it.
//
// Both edit the message list they are handed in place: they remove and insert parts of the
// requests concerned and leave every other message, media included, where it is.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"

namespace quorvantis::bundles {

inline constexpr std::string_view kRuntimeContextCapabilityId = "quorvantis.runtime.context";
inline constexpr std::string_view kRuntimeContextCapabilityDescription =
    "Injects SDK AgentContext runtime context into the current provider request.";
inline constexpr std::string_view kEnvironmentContextCapabilityId = "quorvantis.environment.context";
inline constexpr std::string_view kEnvironmentContextCapabilityDescription =
    "Injects provider-supplied environment context into the initial model request.";

// Part metadata of the injected blocks; the origins are the message model's context origins.
inline constexpr std::string_view kContextBlockTypeKey = "quorvantis_context_type";
inline constexpr std::string_view kRuntimeContextBlockType = "runtime";
inline constexpr std::string_view kEnvironmentContextBlockType = "environment";

// Request metadata under which a restored request asks to keep its runtime block last; the legacy
// key is read only when the first is absent.
inline constexpr std::string_view kRequestKeepKey = "keep";
inline constexpr std::string_view kRequestLegacyKeepKey = "ya_keep";

// A user prompt of one text part marked with the block's type and origin.
model::ModelRequestPart context_block_part(std::string text, std::string_view type, std::string_view origin);

// Inserts `part` into the latest request after its leading tool results and the system text that
// follows them; dropped when the list holds no request.
void insert_context_into_latest_request(std::vector<model::ModelMessage>& messages, model::ModelRequestPart part);

// Renders the runtime block for a context, given whether it carries its reminders; nothing when
// there is nothing to say.
using RuntimeContextRenderer = std::optional<std::string> (*)(const context::AgentContext& context, bool reminders);
std::optional<std::string> render_agent_runtime_context(const context::AgentContext& context, bool reminders);

class RuntimeContextCapability final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  explicit RuntimeContextCapability(RuntimeContextRenderer render = render_agent_runtime_context) : render_(render) {}

  runtime::CapabilitySpec spec() const override;
  runtime::CapabilityTask<model::MessageHistory> prepare_provider_messages_with_context(
      runtime::AgentRunState& state, runtime::AgentContext& context, model::MessageHistory messages) const override;

 private:
  RuntimeContextRenderer render_;
};

class EnvironmentContextCapability final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  runtime::CapabilitySpec spec() const override;
  runtime::CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      runtime::AgentRunState& state, runtime::AgentContext& context, model::MessageHistory messages) const override;
};

}  // namespace quorvantis::bundles
