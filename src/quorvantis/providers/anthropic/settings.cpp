#include "quorvantis/providers/anthropic/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "quorvantis/providers/json_access.hpp"
#include "quorvantis/providers/schema.hpp"

namespace quorvantis::providers::anthropic::settings {

namespace {

using model::ModelError;

constexpr std::string_view kFiveMinutes = "5m";
constexpr std::string_view kOneHour = "1h";

ModelError mapping(std::string text) { return ModelError::message_mapping(std::move(text)); }

base::Json* array_member(base::Json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  const auto it = body.find(key);
  return it != body.end() && it->is_array() ? &*it : nullptr;
}

const base::Json* array_member(const base::Json& body, std::string_view key) {
  const auto* value = json_member(body, key);
  return value && value->is_array() ? value : nullptr;
}

// Calls `visit(block)` on the content blocks of the messages, latest message and latest block
// first, until it returns true.
template <class Body, class Visit>
void for_each_message_block_backwards(Body& body, Visit&& visit) {
  auto* messages = array_member(body, "messages");
  if (messages == nullptr) return;
  for (auto message = messages->rbegin(); message != messages->rend(); ++message) {
    auto* content = array_member(*message, "content");
    if (content == nullptr) continue;
    for (auto block = content->rbegin(); block != content->rend(); ++block) {
      if (visit(*block)) return;
    }
  }
}

// Budget used when thinking is enabled without one.
constexpr std::uint32_t kDefaultThinkingBudget = 1024;
// Output left beside the thinking budget when no limit is given: the provider requires the budget
// to stay below max_tokens.
constexpr std::uint64_t kOutputBesideThinking = 1024;

// Provider options the adapter reads itself and never copies into the body.
constexpr std::array<std::string_view, 6> kReservedOptions = {
    kOptionCacheInstructions, kOptionCacheToolDefinitions, kOptionCacheMessages, kOptionCache,
    "anthropic_effort",       "anthropic_cache_response",
};

std::optional<base::Json> tool_choice(const model::ModelSettings& s) {
  const bool serial = s.parallel_tool_calls == false;
  if (!s.tool_choice) {
    if (serial) return base::Json{{"type", "auto"}, {"disable_parallel_tool_use", true}};
    return std::nullopt;
  }
  base::Json choice = std::visit(
      [](const auto& c) -> base::Json {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, model::ToolChoiceNone>) return {{"type", "none"}};
        if constexpr (std::is_same_v<C, model::ToolChoiceRequired> || std::is_same_v<C, model::ToolChoiceTools>) {
          return {{"type", "any"}};
        }
        if constexpr (std::is_same_v<C, model::ToolChoiceTool>) return {{"type", "tool"}, {"name", c.name}};
        return {{"type", "auto"}};
      },
      s.tool_choice->variant());
  if (serial && !std::holds_alternative<model::ToolChoiceNone>(s.tool_choice->variant())) {
    choice["disable_parallel_tool_use"] = true;
  }
  return choice;
}

bool has_marker(const base::Json& block) { return json_member(block, "cache_control") != nullptr; }

std::size_t count_markers(const base::Json* blocks) {
  if (blocks == nullptr) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(*blocks, has_marker));
}

}  // namespace

base::Json anthropic_cache_control(std::string_view ttl) {
  return {{"type", "ephemeral"}, {"ttl", std::string(ttl)}};
}

std::expected<std::string, ModelError> anthropic_cache_control_value_ttl(const base::Json& value) {
  if (!value.is_object()) return std::unexpected(mapping(std::string(kCacheControlNotObjectError)));
  const auto* type = json_string(value, "type");
  if (type == nullptr || *type != "ephemeral") return std::unexpected(mapping(std::string(kCacheControlTypeError)));
  const auto* ttl = json_string(value, "ttl");
  if (ttl == nullptr) return std::string(kFiveMinutes);
  if (*ttl == kFiveMinutes || *ttl == kOneHour) return *ttl;
  return std::unexpected(mapping(fmt::format("{}{}; expected 5m or 1h", kCacheControlTtlPrefix, *ttl)));
}

bool anthropic_block_is_cacheable(const base::Json& block) {
  static constexpr std::array<std::string_view, 5> kCacheable = {"text", "image", "document", "tool_use", "tool_result"};
  const auto* type = json_string(block, "type");
  return type != nullptr && std::ranges::find(kCacheable, *type) != kCacheable.end();
}

std::optional<std::string> anthropic_cache_option_ttl(const std::optional<model::ModelSettings>& settings,
                                                      std::string_view option) {
  if (!settings || !settings->provider_options) return std::nullopt;
  const auto* value = json_member(*settings->provider_options, option);
  if (value == nullptr) return std::nullopt;
  if (value->is_boolean()) return value->get<bool>() ? std::optional<std::string>(kFiveMinutes) : std::nullopt;
  if (value->is_string() && (*value == kFiveMinutes || *value == kOneHour)) return value->get<std::string>();
  return std::nullopt;
}

std::optional<ModelError> apply_anthropic_cache_point(base::Json& blocks, const model::CachePoint& point) {
  if (blocks.empty()) return mapping(std::string(kCachePointFirstError));
  auto& last = blocks.back();
  if (!anthropic_block_is_cacheable(last)) {
    const auto* type = json_string(last, "type");
    return mapping(fmt::format("{}{} content block", kCachePointAfterPrefix, type ? *type : "unknown"));
  }
  last["cache_control"] =
      anthropic_cache_control(point.ttl == model::CachePointTtl::one_hour ? kOneHour : kFiveMinutes);
  return std::nullopt;
}

std::optional<ModelError> apply_anthropic_automatic_cache(base::Json& body,
                                                          const std::optional<model::ModelSettings>& settings) {
  const auto automatic = anthropic_cache_option_ttl(settings, kOptionCache);
  const auto messages = anthropic_cache_option_ttl(settings, kOptionCacheMessages);
  if (automatic && messages) return mapping(std::string(kCacheBothError));
  if (automatic) body["cache_control"] = anthropic_cache_control(*automatic);
  return std::nullopt;
}

void apply_anthropic_tool_cache(base::Json& tools, const std::optional<model::ModelSettings>& settings) {
  const auto ttl = anthropic_cache_option_ttl(settings, kOptionCacheToolDefinitions);
  if (ttl && tools.is_array() && !tools.empty()) tools.back()["cache_control"] = anthropic_cache_control(*ttl);
}

std::optional<ModelError> apply_anthropic_message_cache(base::Json& body,
                                                        const std::optional<model::ModelSettings>& settings) {
  const auto ttl = anthropic_cache_option_ttl(settings, kOptionCacheMessages);
  if (!ttl) return std::nullopt;
  std::optional<ModelError> error;
  for_each_message_block_backwards(body, [&](base::Json& block) {
    if (!anthropic_block_is_cacheable(block)) return false;
    if (const auto* marker = json_member(block, "cache_control")) {
      if (auto existing = anthropic_cache_control_value_ttl(*marker); !existing) error = std::move(existing.error());
    } else {
      block["cache_control"] = anthropic_cache_control(*ttl);
    }
    return true;
  });
  return error;
}

std::optional<ModelError> apply_anthropic_settings(base::Json& body,
                                                   const std::optional<model::ModelSettings>& settings) {
  if (!settings) return std::nullopt;
  if (auto error = apply_anthropic_automatic_cache(body, settings)) return error;
  const auto& s = *settings;
  if (s.thinking) {
    const auto mode = s.thinking->mode.value_or("enabled");
    base::Json thinking = {{"type", mode}};
    if (mode == "enabled") {
      const std::uint32_t budget = s.thinking->budget_tokens.value_or(kDefaultThinkingBudget);
      thinking["budget_tokens"] = budget;
      // The provider refuses a budget that is not below max_tokens; without a limit of the
      // caller's, leave room for the answer beside the budget.
      if (!s.max_tokens) body["max_tokens"] = std::uint64_t{budget} + kOutputBesideThinking;
    } else if (mode == "adaptive") {
      thinking["display"] = "summarized";
      if (!s.thinking->effort.empty()) body["output_config"] = {{"effort", s.thinking->effort}};
    }
    body["thinking"] = std::move(thinking);
  }
  if (s.temperature) body["temperature"] = finite_or_null(*s.temperature);
  if (s.top_p) body["top_p"] = finite_or_null(*s.top_p);
  if (s.top_k) body["top_k"] = *s.top_k;
  if (!s.stop_sequences.empty()) body["stop_sequences"] = s.stop_sequences;
  if (const auto& block = s.provider_settings.anthropic) {
    if (block->metadata) body["metadata"] = *block->metadata;
    if (block->context_management) body["context_management"] = *block->context_management;
    if (block->container) body["container"] = *block->container;
    if (block->service_tier) body["service_tier"] = *block->service_tier;
  }
  if (auto choice = tool_choice(s)) body["tool_choice"] = std::move(*choice);
  if (s.provider_options && s.provider_options->is_object()) {
    for (const auto& [key, value] : s.provider_options->items()) {
      if (std::ranges::find(kReservedOptions, key) == kReservedOptions.end()) body[key] = value;
    }
  }
  return std::nullopt;
}

void append_anthropic_tools(base::Json& body, const std::vector<model::ToolDefinition>& tools,
                            const std::optional<model::ModelSettings>& settings) {
  if (tools.empty()) return;
  auto defs = base::Json::array();
  for (const auto& tool : tools) {
    base::Json def = {{"name", tool.name}};
    insert_nonempty_description(def, tool.description);
    def["input_schema"] = provider_tool_schema_without_meta(tool.parameters);
    defs.push_back(std::move(def));
  }
  apply_anthropic_tool_cache(defs, settings);
  body["tools"] = std::move(defs);
}

std::optional<ModelError> limit_anthropic_cache_points(base::Json& body) {
  const std::size_t available = json_member(body, "cache_control") != nullptr ? 3 : 4;
  const std::size_t used = count_markers(array_member(std::as_const(body), "system")) +
                           count_markers(array_member(std::as_const(body), "tools"));
  if (used > available) {
    return mapping(fmt::format("{}{} cache points, exceeding the available {}", kCacheLimitPrefix, used, available));
  }
  std::size_t remaining = available - used;
  for_each_message_block_backwards(body, [&](base::Json& block) {
    if (!block.is_object() || !block.contains("cache_control")) return false;
    if (remaining > 0) {
      --remaining;
    } else {
      block.erase("cache_control");
    }
    return false;
  });
  return std::nullopt;
}

std::optional<ModelError> validate_anthropic_cache_points(const base::Json& body) {
  std::optional<std::string> automatic;
  if (const auto* marker = json_member(body, "cache_control")) {
    auto ttl = anthropic_cache_control_value_ttl(*marker);
    if (!ttl) return std::move(ttl.error());
    automatic = std::move(*ttl);
    const base::Json* last = nullptr;
    for_each_message_block_backwards(body, [&](const base::Json& block) {
      if (!anthropic_block_is_cacheable(block)) return false;
      last = &block;
      return true;
    });
    if (last == nullptr) {
      if (const auto* system = array_member(body, "system")) {
        for (auto block = system->rbegin(); block != system->rend() && last == nullptr; ++block) {
          if (anthropic_block_is_cacheable(*block)) last = &*block;
        }
      }
    }
    if (last == nullptr) {
      if (const auto* tools = array_member(body, "tools"); tools && !tools->empty()) last = &tools->back();
    }
    if (last != nullptr) {
      if (const auto* explicit_marker = json_member(*last, "cache_control")) {
        auto explicit_ttl = anthropic_cache_control_value_ttl(*explicit_marker);
        if (!explicit_ttl) return std::move(explicit_ttl.error());
        if (*explicit_ttl != *automatic) {
          return mapping(fmt::format("{}{} conflicts with the explicit {} cache point on the last cacheable prompt block",
                                     kCacheConflictPrefix, *automatic, *explicit_ttl));
        }
      }
    }
  }

  bool seen_five_minutes = false;
  std::optional<ModelError> error;
  const auto check = [&](const base::Json& block) {
    const auto* marker = json_member(block, "cache_control");
    if (marker == nullptr || error) return;
    auto ttl = anthropic_cache_control_value_ttl(*marker);
    if (!ttl) {
      error = std::move(ttl.error());
    } else if (*ttl == kFiveMinutes) {
      seen_five_minutes = true;
    } else if (seen_five_minutes) {
      error = mapping(std::string(kCacheOrderError));
    }
  };
  for (const auto* key : {"tools", "system"}) {
    if (const auto* blocks = array_member(body, key)) {
      for (const auto& block : *blocks) check(block);
    }
  }
  if (const auto* messages = array_member(body, "messages")) {
    for (const auto& message : *messages) {
      if (const auto* content = array_member(message, "content")) {
        for (const auto& block : *content) check(block);
      }
    }
  }
  if (error) return error;
  if (automatic == kOneHour && seen_five_minutes) return mapping(std::string(kCacheOrderError));
  return std::nullopt;
}

}  // namespace quorvantis::providers::anthropic::settings
