#pragma once
// The effective settings of a model turn (session binding, then the model's defaults, then the
// agent's settings) and the binding of an agent session to the provider's session: a prompt-cache
// key, Codex session and thread ids, and an "x-session-id" header for gateways.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/settings.hpp"

namespace quorvantis::runtime {

class Agent;

inline constexpr std::string_view kSessionHeader = "x-session-id";
inline constexpr std::string_view kPromptCacheKeyBodyKey = "prompt_cache_key";
inline constexpr std::string_view kSessionBoundPromptCacheKey = "quorvantis.openai.session_bound_prompt_cache";
inline constexpr std::string_view kGatewaySessionAffinityKey = "quorvantis.gateway_session_affinity";
inline constexpr std::string_view kCodexProvider = "codex";

struct SessionBinding {
  std::string prompt_cache_key;
  std::optional<std::string> session_header;

  bool operator==(const SessionBinding&) const = default;
};

// Only OpenAI Responses models bind, and only in a context with a session: Codex by its routing id,
// others when their profile or the context asks for session affinity.
std::optional<SessionBinding> openai_session_binding(const model::ModelAdapter& model,
                                                     const context::AgentContext& context);

// The set layers merged in order, later set fields winning; none when all are absent.
std::optional<model::ModelSettings> merge_settings_layers(
    std::array<std::optional<model::ModelSettings>, 3> layers);

// Session layer, model defaults, agent settings; the session binding then goes back on top.
std::optional<model::ModelSettings> effective_settings(const Agent& agent, const context::AgentContext& context);

// The binding applied to one request's parameters: the session header and the prompt-cache key in
// the body.
void normalize_session_bound_request_params(const Agent& agent, const context::AgentContext& context,
                                            model::ModelRequestParameters& params);

}  // namespace quorvantis::runtime
