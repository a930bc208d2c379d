#include "quorvantis/runtime/request/session_binding.hpp"

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/model/settings_merge.hpp"
#include "quorvantis/runtime/definition/agent.hpp"

namespace quorvantis::runtime {

namespace {

bool has_prompt_cache_capability(const context::AgentContext& context) {
  return context.model_config.has_capability(context::ModelCapability::openai_prompt_cache_key);
}

bool is_codex(const model::ModelAdapter& model) { return model.provider_name() == kCodexProvider; }

std::optional<std::string> run_id_of(const context::AgentContext& context) {
  if (!context.run_id) return std::nullopt;
  return context.run_id->str();
}

template <class Map>
void set_session_header(Map& headers, const std::string& value) {
  std::erase_if(headers, [](const auto& entry) { return base::equals_ignoring_ascii_case(entry.first, kSessionHeader); });
  headers.insert_or_assign(std::string(kSessionHeader), value);
}

void remove_body_key(base::Json& body, std::string_view key) {
  if (body.is_object()) body.erase(std::string(key));
}

// The lowest layer: provider blocks that tie the requests to the context's session.
std::optional<model::ModelSettings> session_layer(const model::ModelAdapter& model,
                                                  const context::AgentContext& context) {
  if (!context.session_id) return std::nullopt;
  const auto& session = context.session_id->str();
  model::ProviderSettings blocks;
  switch (model.profile().protocol_family) {
    case model::ProtocolFamily::open_ai_responses:
      if (is_codex(model)) {
        const auto routing = model::canonical_codex_routing_id(session);
        blocks.codex = model::CodexSettings{routing, run_id_of(context)};
        if (has_prompt_cache_capability(context)) {
          blocks.openai_responses.emplace().prompt_cache_key = routing;
        }
      } else if (auto binding = openai_session_binding(model, context)) {
        if (has_prompt_cache_capability(context)) {
          blocks.openai_responses.emplace().prompt_cache_key = binding->prompt_cache_key;
        }
        if (binding->session_header) blocks.gateway.emplace().x_session_id = binding->session_header;
      }
      break;
    case model::ProtocolFamily::gemini_generate_content:
    case model::ProtocolFamily::bedrock_converse:
      if (base::json_flag(context.metadata, kGatewaySessionAffinityKey)) {
        blocks.gateway.emplace().x_session_id = session;
      }
      break;
    case model::ProtocolFamily::open_ai_chat_completions:
    case model::ProtocolFamily::anthropic_messages:
      break;
  }
  if (blocks.is_empty()) return std::nullopt;
  model::ModelSettings layer;
  layer.provider_settings = std::move(blocks);
  return layer;
}

void normalize_session_bound_settings(model::ModelSettings& settings, const SessionBinding& binding,
                                      const model::ModelAdapter& model, const context::AgentContext& context) {
  auto& blocks = settings.provider_settings;
  if (binding.session_header) {
    if (!blocks.gateway) blocks.gateway.emplace();
    blocks.gateway->x_session_id = binding.session_header;
    set_session_header(settings.extra_headers, *binding.session_header);
  }
  if (has_prompt_cache_capability(context)) {
    if (is_codex(model)) {
      if (!blocks.codex) blocks.codex.emplace();
      blocks.codex->session_id = binding.prompt_cache_key;
      blocks.codex->thread_id = run_id_of(context);
    }
    remove_body_key(settings.extra_body, kPromptCacheKeyBodyKey);
    if (!blocks.openai_responses) blocks.openai_responses.emplace();
    blocks.openai_responses->prompt_cache_key = binding.prompt_cache_key;
  }
}

}  // namespace

std::optional<SessionBinding> openai_session_binding(const model::ModelAdapter& model,
                                                     const context::AgentContext& context) {
  const auto profile = model.profile();
  if (profile.protocol_family != model::ProtocolFamily::open_ai_responses || !context.session_id) {
    return std::nullopt;
  }
  const auto& session = context.session_id->str();
  if (is_codex(model)) return SessionBinding{model::canonical_codex_routing_id(session), std::nullopt};
  if (profile.supports_session_affinity || base::json_flag(context.metadata, kGatewaySessionAffinityKey)) {
    return SessionBinding{session, session};
  }
  return std::nullopt;
}

std::optional<model::ModelSettings> merge_settings_layers(
    std::array<std::optional<model::ModelSettings>, 3> layers) {
  std::optional<model::ModelSettings> merged;
  for (auto& layer : layers) {
    if (!layer) continue;
    merged = merged ? merged->merge(*layer) : std::move(*layer);
  }
  return merged;
}

std::optional<model::ModelSettings> effective_settings(const Agent& agent, const context::AgentContext& context) {
  const auto& model = *agent.model;
  auto merged = merge_settings_layers({session_layer(model, context), model.default_settings(), agent.model_settings});
  if (merged) {
    if (auto binding = openai_session_binding(model, context)) {
      normalize_session_bound_settings(*merged, *binding, model, context);
    }
  }
  return merged;
}

void normalize_session_bound_request_params(const Agent& agent, const context::AgentContext& context,
                                            model::ModelRequestParameters& params) {
  auto binding = openai_session_binding(*agent.model, context);
  if (!binding) return;
  if (binding->session_header) set_session_header(params.http.headers, *binding->session_header);
  if (has_prompt_cache_capability(context)) {
    remove_body_key(params.http.extra_body, kPromptCacheKeyBodyKey);
    params.extra_body.insert_or_assign(std::string(kPromptCacheKeyBodyKey), binding->prompt_cache_key);
    params.metadata.insert_or_assign(std::string(kSessionBoundPromptCacheKey), true);
  }
}

}  // namespace quorvantis::runtime
