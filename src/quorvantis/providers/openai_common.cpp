#include "quorvantis/providers/openai_common.hpp"

#include <fmt/format.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/model/settings_merge.hpp"

namespace quorvantis::providers::openai_common {

namespace {

base::Json allowed_tools(std::string_view mode, const std::vector<std::string>& names) {
  return {{"type", "allowed_tools"}, {"mode", std::string(mode)}, {"tools", function_tool_descriptors(names)}};
}

}  // namespace

bool is_gpt_5_6_family(std::string_view model_name) {
  const auto name = model::normalized_openai_model_name(model_name);
  return name.size() >= 7 && (name.starts_with("gpt-5.6") || name.starts_with("gpt-5-6"));
}

std::optional<model::ModelError> apply_cache_point(base::Json& elements, const model::CachePoint& point,
                                                   bool gpt_5_6_family) {
  if (!gpt_5_6_family) return std::nullopt;
  if (point.ttl) return model::ModelError::message_mapping(std::string(kCachePointTtlError));
  if (elements.empty()) return model::ModelError::message_mapping(std::string(kCachePointFirstError));
  elements.back()["prompt_cache_breakpoint"] = {{"mode", "explicit"}};
  return std::nullopt;
}

std::optional<model::ModelError> apply_prompt_cache_settings(
    base::Json& body, const std::optional<std::string>& retention,
    const std::optional<model::OpenAiPromptCacheOptions>& options, std::string_view model_name,
    bool gpt_5_6_family) {
  if (retention && options) return model::ModelError::message_mapping(std::string(kPromptCacheBothError));
  if (retention) {
    body["prompt_cache_retention"] = *retention;
  } else if (options) {
    if (!gpt_5_6_family) {
      return model::ModelError::message_mapping(
          fmt::format("model {} does not support OpenAI prompt_cache_options", model_name));
    }
    // The options are a closed record of two enumerations, so writing them cannot fail here.
    body["prompt_cache_options"] = base::to_json(*options);
  }
  return std::nullopt;
}

model::FinishReason finish_reason_openai(std::string_view text) {
  if (text == "stop" || text == "completed") return model::FinishReason::stop;
  if (text == "length") return model::FinishReason::length;
  if (text == "tool_calls") return model::FinishReason::tool_calls;
  if (text == "content_filter") return model::FinishReason::content_filter;
  return model::FinishReason::unknown;
}

base::Json function_tool_descriptors(const std::vector<std::string>& names) {
  auto tools = base::Json::array();
  for (const auto& name : names) tools.push_back({{"type", "function"}, {"name", name}});
  return tools;
}

base::Json openai_chat_tool_choice(const model::ToolChoice& choice) {
  struct Visitor {
    base::Json operator()(const model::ToolChoiceAuto&) const { return "auto"; }
    base::Json operator()(const model::ToolChoiceNone&) const { return "none"; }
    base::Json operator()(const model::ToolChoiceRequired&) const { return "required"; }
    base::Json operator()(const model::ToolChoiceTools&) const { return "required"; }
    base::Json operator()(const model::ToolChoiceToolOrOutput&) const { return "auto"; }
    base::Json operator()(const model::ToolChoiceTool& tool) const {
      return {{"type", "function"}, {"function", {{"name", tool.name}}}};
    }
  };
  return std::visit(Visitor{}, choice.variant());
}

base::Json openai_responses_tool_choice(const model::ToolChoice& choice) {
  struct Visitor {
    base::Json operator()(const model::ToolChoiceAuto&) const { return "auto"; }
    base::Json operator()(const model::ToolChoiceNone&) const { return "none"; }
    base::Json operator()(const model::ToolChoiceRequired&) const { return "required"; }
    base::Json operator()(const model::ToolChoiceTools& tools) const { return allowed_tools("required", tools.names); }
    base::Json operator()(const model::ToolChoiceToolOrOutput& tools) const {
      return allowed_tools("auto", tools.function_tools);
    }
    base::Json operator()(const model::ToolChoiceTool& tool) const {
      return {{"type", "function"}, {"name", tool.name}};
    }
  };
  return std::visit(Visitor{}, choice.variant());
}

}  // namespace quorvantis::providers::openai_common
