#include "quorvantis/agent/live/run_options.hpp"

#include "quorvantis/runtime/definition/agent_override.hpp"

namespace quorvantis::agent {

void merge_metadata(base::JsonObject& target, base::JsonObject source) {
  for (auto& [key, value] : source) target.insert_or_assign(key, std::move(value));
}

AgentRunOptions AgentRunOptions::with_tool_config(context::ToolConfig config) && {
  tool_config = std::move(config);
  return std::move(*this);
}

AgentRunOptions AgentRunOptions::with_output_policy(runtime::OutputPolicy policy) && {
  output_policy = std::move(policy);
  return std::move(*this);
}

AgentRunOptions AgentRunOptions::with_output_schema(runtime::OutputSchema schema) && {
  return std::move(*this).with_output_policy(runtime::OutputPolicy::structured(std::move(schema)));
}

AgentRunOptions AgentRunOptions::with_security(context::SecurityConfig config) && {
  security = std::move(config);
  return std::move(*this);
}

AgentRunOptions AgentRunOptions::with_trace_metadata(base::JsonObject metadata) && {
  merge_metadata(trace_metadata, std::move(metadata));
  return std::move(*this);
}

AgentRunOptions AgentRunOptions::with_context_metadata(base::JsonObject metadata) && {
  merge_metadata(context_metadata, std::move(metadata));
  return std::move(*this);
}

AgentRunOptions AgentRunOptions::append_tool_registry(const tools::ToolRegistry& registry) && {
  tools.insert_registry(registry);
  return std::move(*this);
}

runtime::Agent AgentRunOptions::apply(const runtime::Agent& agent) && {
  auto overridden = agent.override_config();
  if (replace_tools) {
    overridden = std::move(overridden).with_tools(std::move(tools));
  } else if (tools.size() > 0) {
    overridden = std::move(overridden).append_tools(tools);
  }
  for (auto& toolset : toolsets) overridden = std::move(overridden).toolset(std::move(toolset));
  if (model_settings) overridden = std::move(overridden).model_settings(std::move(*model_settings));
  if (request_params) overridden = std::move(overridden).request_params(std::move(*request_params));
  if (output_policy) overridden = std::move(overridden).output_policy(std::move(*output_policy));
  if (tool_config) overridden = std::move(overridden).tool_config(std::move(*tool_config));
  auto run_agent = std::move(overridden).into_agent();
  for (auto& instruction : instructions) run_agent.instructions.push_back(std::move(instruction));
  return run_agent;
}

namespace {

// Each key's value in `metadata` now, none when it has no such key.
void record_metadata_keys(std::map<std::string, std::optional<base::Json>>& saved, const base::JsonObject& metadata,
                          const base::JsonObject& overrides) {
  for (const auto& [key, value] : overrides) {
    (void)value;
    const auto found = metadata.find(key);
    saved.emplace(key, found == metadata.end() ? std::nullopt : std::optional<base::Json>(found->second));
  }
}

}  // namespace

std::optional<RunContextRestore> apply_run_context_overrides(context::AgentContext& context,
                                                             const base::JsonObject& context_metadata,
                                                             const base::JsonObject& trace_metadata,
                                                             const std::optional<context::ToolConfig>& tool_config,
                                                             const std::optional<context::SecurityConfig>& security) {
  if (context_metadata.empty() && trace_metadata.empty() && !tool_config && !security) return std::nullopt;

  RunContextRestore restore;
  if (!context_metadata.empty() || !trace_metadata.empty()) {
    auto& saved = restore.metadata.emplace();
    record_metadata_keys(saved, context.metadata, context_metadata);
    record_metadata_keys(saved, context.metadata, trace_metadata);
  }
  if (tool_config) restore.tool_config = context.tool_config;
  if (security) {
    restore.security = context.security.is_default() ? std::nullopt
                                                     : std::optional<context::SecurityConfig>(context.security);
  }

  merge_metadata(context.metadata, context_metadata);
  merge_metadata(context.metadata, trace_metadata);
  if (security) context.security = *security;
  return restore;
}

void restore_overridden_metadata(base::JsonObject& metadata,
                                 const std::map<std::string, std::optional<base::Json>>& saved) {
  for (const auto& [key, value] : saved) {
    if (value) {
      metadata.insert_or_assign(key, *value);
    } else {
      metadata.erase(key);
    }
  }
}

void restore_context_overrides(context::AgentContext& context, std::optional<RunContextRestore> restore) {
  if (!restore) return;
  if (restore->metadata) restore_overridden_metadata(context.metadata, *restore->metadata);
  if (restore->tool_config) context.tool_config = std::move(*restore->tool_config);
  if (restore->security) context.security = restore->security->value_or(context::SecurityConfig{});
}

}  // namespace quorvantis::agent
