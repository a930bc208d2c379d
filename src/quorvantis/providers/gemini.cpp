#include "quorvantis/providers/gemini.hpp"

#include <variant>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/model/media.hpp"
#include "quorvantis/providers/content.hpp"
#include "quorvantis/providers/json_access.hpp"
#include "quorvantis/providers/schema.hpp"
#include "quorvantis/providers/system.hpp"
#include "quorvantis/providers/usage.hpp"

namespace quorvantis::providers {

namespace {

using model::ModelError;

constexpr std::string_view kGenerationConfigPrefix = "google_generation_config.";

bool is_gemini(const model::ProviderPartInfo& provider) { return provider.provider_name == "gemini"; }

// The stored signature value: "thoughtSignature", else "thought_signature", any JSON type.
const base::Json* signature_value(const base::Json& part) {
  const auto* value = json_member(part, "thoughtSignature");
  return value ? value : json_member(part, "thought_signature");
}

const base::Json* signature_value(const base::JsonObject& details) {
  const auto* value = json_member(details, "thoughtSignature");
  return value ? value : json_member(details, "thought_signature");
}

void add_pending(base::Json& part, const std::optional<std::string>& pending) {
  if (!part.contains("thoughtSignature") && pending) part["thoughtSignature"] = *pending;
}

base::Json file_data(const std::string& uri, const std::string& mime_type) {
  return {{"fileData", {{"fileUri", uri}, {"mimeType", mime_type}}}};
}

base::Json inline_data(std::span<const std::uint8_t> bytes, const std::string& mime_type) {
  return {{"inlineData", {{"data", base::base64_encode(bytes)}, {"mimeType", mime_type}}}};
}

// Function responses travel in a content of their own, ahead of the other parts.
class UserContents {
 public:
  explicit UserContents(base::Json& contents) : contents_(contents) {}
  void push(base::Json part) {
    if (!parts_.empty() && parts_.back().contains("functionResponse") && !part.contains("functionResponse")) flush();
    parts_.push_back(std::move(part));
  }
  void flush() {
    if (parts_.empty()) return;
    contents_.push_back({{"role", "user"}, {"parts", std::move(parts_)}});
    parts_ = base::Json::array();
  }

 private:
  base::Json& contents_;
  base::Json parts_ = base::Json::array();
};

void push_request(const model::ModelRequest& request, base::Json& contents) {
  UserContents user(contents);
  for (const auto& part : request.parts) {
    if (const auto* prompt = std::get_if<model::UserPromptPart>(&part)) {
      for (auto& p : content::gemini_parts_from_content(prompt->content)) user.push(std::move(p));
    } else if (const auto* result = std::get_if<model::ToolReturnPart>(&part)) {
      base::Json response = base::Json::object();
      gemini::insert_nonempty_value(response, result->tool_call_id);
      response["name"] = result->name;
      response["response"] = {{"content", result->content}};
      user.push({{"functionResponse", std::move(response)}});
    } else if (const auto* retry = std::get_if<model::RetryPromptPart>(&part)) {
      user.push({{"text", retry->text}});
    }
  }
  user.flush();
}

void push_response(const model::ModelResponse& response, base::Json& contents) {
  std::optional<std::string> pending;
  bool first_call = true;
  auto parts = base::Json::array();
  for (const auto& part : response.parts) {
    std::optional<std::string> next_pending;
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::TextPart>) {
            parts.push_back({{"text", p.text}});
          } else if constexpr (std::is_same_v<P, model::ProviderTextPart>) {
            base::Json out = {{"text", p.text}};
            if (is_gemini(p.provider)) {
              gemini::append_gemini_part_details(out, p.provider.details);
              add_pending(out, pending);
            }
            parts.push_back(std::move(out));
          } else if constexpr (std::is_same_v<P, model::ThinkingPart>) {
            if (!p.text.empty()) parts.push_back({{"text", content::think_tagged(p.text)}});
          } else if constexpr (std::is_same_v<P, model::ProviderThinkingPart>) {
            if (!is_gemini(p.provider)) {
              if (!p.text.empty()) parts.push_back({{"text", content::think_tagged(p.text)}});
              return;
            }
            const auto* stored = signature_value(p.provider.details);
            if (stored != nullptr && stored->is_string()) {
              base::Json out = {{"text", p.text}, {"thought", true}};
              gemini::append_gemini_part_details(out, p.provider.details);
              parts.push_back(std::move(out));
            } else if (!p.text.empty()) {
              base::Json out = {{"text", p.text}, {"thought", true}};
              gemini::append_gemini_part_details(out, p.provider.details);
              add_pending(out, pending);
              parts.push_back(std::move(out));
              next_pending = p.signature;
            } else {
              next_pending = p.signature;
            }
          } else if constexpr (std::is_same_v<P, model::ToolCallPart>) {
            parts.push_back(gemini::gemini_function_call_part(p, nullptr, pending, first_call));
          } else if constexpr (std::is_same_v<P, model::ProviderToolCallPart>) {
            parts.push_back(gemini::gemini_function_call_part(p.call, &p.provider, pending, first_call));
          } else if constexpr (std::is_same_v<P, model::ProviderOpaquePart>) {
            if (is_gemini(p.provider)) parts.push_back(p.payload);
          }
        },
        part);
    pending = std::move(next_pending);
  }
  if (!parts.empty()) contents.push_back({{"role", "model"}, {"parts", std::move(parts)}});
}

base::Json tool_config(const model::ToolChoice& choice) {
  base::Json config = std::visit(
      [](const auto& c) -> base::Json {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, model::ToolChoiceAuto>) return {{"mode", "AUTO"}};
        if constexpr (std::is_same_v<C, model::ToolChoiceNone>) return {{"mode", "NONE"}};
        if constexpr (std::is_same_v<C, model::ToolChoiceRequired>) return {{"mode", "ANY"}};
        if constexpr (std::is_same_v<C, model::ToolChoiceTools>) return {{"mode", "ANY"}, {"allowedFunctionNames", c.names}};
        if constexpr (std::is_same_v<C, model::ToolChoiceToolOrOutput>) {
          return {{"mode", "AUTO"}, {"allowedFunctionNames", c.function_tools}};
        }
        if constexpr (std::is_same_v<C, model::ToolChoiceTool>) {
          return {{"mode", "ANY"}, {"allowedFunctionNames", std::vector<std::string>{c.name}}};
        }
        return {};
      },
      choice.variant());
  return {{"functionCallingConfig", std::move(config)}};
}

base::Json generation_config(const model::ModelSettings& s) {
  auto config = base::Json::object();
  if (s.max_tokens) config["maxOutputTokens"] = *s.max_tokens;
  if (s.temperature) config["temperature"] = finite_or_null(*s.temperature);
  if (s.top_p) config["topP"] = finite_or_null(*s.top_p);
  if (s.top_k) config["topK"] = *s.top_k;
  if (s.seed) config["seed"] = *s.seed;
  if (s.presence_penalty) config["presencePenalty"] = finite_or_null(*s.presence_penalty);
  if (s.frequency_penalty) config["frequencyPenalty"] = finite_or_null(*s.frequency_penalty);
  if (!s.stop_sequences.empty()) config["stopSequences"] = s.stop_sequences;
  if (s.thinking) {
    auto thinking = base::Json::object();
    if (s.thinking->budget_tokens) thinking["thinkingBudget"] = *s.thinking->budget_tokens;
    if (!s.thinking->effort.empty()) thinking["thinkingLevel"] = s.thinking->effort;
    if (s.thinking->mode) thinking["mode"] = *s.thinking->mode;
    if (s.thinking->include_thoughts) thinking["includeThoughts"] = *s.thinking->include_thoughts;
    config["thinkingConfig"] = std::move(thinking);
  }
  if (const auto& google = s.provider_settings.google) {
    if (google->response_logprobs) config["responseLogprobs"] = *google->response_logprobs;
    if (google->logprobs) config["logprobs"] = *google->logprobs;
  }
  if (s.provider_options && s.provider_options->is_object()) {
    for (const auto& [key, value] : s.provider_options->items()) {
      if (key.starts_with(kGenerationConfigPrefix)) config[key.substr(kGenerationConfigPrefix.size())] = value;
    }
  }
  return config;
}

std::optional<model::FinishReason> gemini_finish_reason(const base::Json& candidate) {
  const auto* reason = json_string(candidate, "finishReason");
  if (reason == nullptr) return std::nullopt;
  if (*reason == "STOP") return model::FinishReason::stop;
  if (*reason == "MAX_TOKENS") return model::FinishReason::length;
  if (*reason == "SAFETY" || *reason == "RECITATION" || *reason == "PROHIBITED_CONTENT") {
    return model::FinishReason::content_filter;
  }
  return model::FinishReason::unknown;
}

model::ProviderPartInfo gemini_part(base::JsonObject details) {
  model::ProviderPartInfo provider;
  provider.provider_name = "gemini";
  provider.details = std::move(details);
  return provider;
}

}  // namespace

namespace gemini {

base::JsonObject gemini_part_details(const base::Json& part) {
  base::JsonObject details;
  copy_member(details, part, "thought");
  if (const auto* signature = signature_value(part)) details["thoughtSignature"] = *signature;
  return details;
}

void append_gemini_part_details(base::Json& part, const base::JsonObject& details) {
  if (const auto* thought = json_member(details, "thought")) part["thought"] = *thought;
  if (const auto* signature = signature_value(details)) part["thoughtSignature"] = *signature;
}

void insert_nonempty_value(base::Json& map, const std::string& text) {
  if (!text.empty()) map["id"] = text;
}

base::Json gemini_native_tool(const model::NativeToolDefinition& tool) {
  std::string key = tool.tool_type;
  if (key == "code_execution") key = "codeExecution";
  if (key == "google_search") key = "googleSearch";
  return {{key, base::Json(tool.config)}};
}

base::Json gemini_function_call_part(const model::ToolCallPart& call, const model::ProviderPartInfo* provider,
                                     std::optional<std::string>& pending_signature, bool& first_call) {
  base::Json function = base::Json::object();
  insert_nonempty_value(function, call.id);
  function["name"] = call.name;
  function["args"] = call.arguments.replay_value();
  base::Json part = {{"functionCall", std::move(function)}};
  if (provider != nullptr && is_gemini(*provider)) append_gemini_part_details(part, provider->details);
  add_pending(part, pending_signature);
  if (first_call) {
    if (!part.contains("thoughtSignature")) part["thoughtSignature"] = std::string(kSkipThoughtSignature);
    first_call = false;
  }
  return part;
}

void append_gemini_tools(base::Json& tools_out, const std::vector<model::ToolDefinition>& tools) {
  if (tools.empty()) return;
  auto declarations = base::Json::array();
  for (const auto& tool : tools) {
    base::Json declaration = {{"name", tool.name}};
    insert_nonempty_description(declaration, tool.description);
    declaration["parameters"] = provider_tool_schema_without_meta(tool.parameters);
    declarations.push_back(std::move(declaration));
  }
  tools_out.push_back({{"functionDeclarations", std::move(declarations)}});
}

}  // namespace gemini

namespace content {

std::vector<base::Json> gemini_parts_from_content(const std::vector<model::ContentPart>& parts) {
  std::vector<base::Json> out;
  for (const auto& part : parts) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, model::TextContent>) {
            out.push_back({{"text", p.text}});
          } else if constexpr (std::is_same_v<P, model::ImageUrl>) {
            out.push_back(file_data(p.url, "image/*"));
          } else if constexpr (std::is_same_v<P, model::FileUrl>) {
            out.push_back(file_data(p.url, p.media_type));
          } else if constexpr (std::is_same_v<P, model::BinaryContent>) {
            out.push_back(inline_data(p.data, p.media_type));
          } else if constexpr (std::is_same_v<P, model::ResourceRef>) {
            out.push_back(file_data(p.uri, p.media_type));
          } else if constexpr (std::is_same_v<P, model::DataUrl>) {
            auto parsed = model::parse_data_url(p.data_url);
            out.push_back(parsed ? inline_data(parsed->bytes, parsed->media_type) : file_data(p.data_url, p.media_type));
          }
        },
        part);
  }
  return out;
}

}  // namespace content

std::expected<base::Json, ModelError> GeminiGenerateContentAdapter::build_request_with_native_tools(
    const std::vector<model::ModelMessage>& messages, const std::optional<model::ModelSettings>& settings,
    const std::vector<model::ToolDefinition>& tools, const std::vector<model::NativeToolDefinition>& native_tools) {
  const auto split = system::collect_system_and_non_system(messages);
  auto contents = base::Json::array();
  for (const auto* message : split.conversation) {
    if (const auto* request = std::get_if<model::ModelRequest>(message)) {
      push_request(*request, contents);
    } else {
      push_response(std::get<model::ModelResponse>(*message), contents);
    }
  }
  if (contents.empty() || contents.front()["role"] == "model") {
    contents.insert(contents.begin(), base::Json{{"role", "user"}, {"parts", base::Json::array({{{"text", ""}}})}});
  }

  base::Json body = base::Json::object();
  body["contents"] = std::move(contents);
  if (!split.system.empty()) {
    std::string joined;
    for (const auto& text : split.system) {
      if (&text != &split.system.front()) joined += "\n\n";
      joined += text;
    }
    body["systemInstruction"] = {{"parts", base::Json::array({{{"text", std::move(joined)}}})}};
  }
  if (settings) {
    if (auto config = generation_config(*settings); !config.empty()) body["generationConfig"] = std::move(config);
    if (const auto& google = settings->provider_settings.google) {
      if (google->safety_settings) body["safetySettings"] = *google->safety_settings;
      if (google->cached_content) body["cachedContent"] = *google->cached_content;
      if (google->labels) body["labels"] = *google->labels;
      if (google->service_tier) body["serviceTier"] = *google->service_tier;
    }
  }
  auto tool_list = base::Json::array();
  gemini::append_gemini_tools(tool_list, tools);
  for (const auto& tool : native_tools) tool_list.push_back(gemini::gemini_native_tool(tool));
  if (!tool_list.empty()) body["tools"] = std::move(tool_list);
  if (!tools.empty() && settings && settings->tool_choice) body["toolConfig"] = tool_config(*settings->tool_choice);
  return body;
}

std::expected<model::ModelResponse, ModelError> GeminiGenerateContentAdapter::parse_response(const base::Json& body) {
  const auto* candidates = json_member(body, "candidates");
  if (candidates == nullptr || !candidates->is_array() || candidates->empty()) {
    return std::unexpected(ModelError::response_parsing("missing candidates[0]"));
  }
  const auto& candidate = candidates->front();
  model::ModelResponse response;
  const base::Json* parts = nullptr;
  if (const auto* content = json_member(candidate, "content")) parts = json_member(*content, "parts");
  if (parts != nullptr && parts->is_array()) {
    for (const auto& part : *parts) {
      auto details = gemini::gemini_part_details(part);
      const auto* call = json_member(part, "functionCall");
      const auto* thought = json_member(part, "thought");
      const bool is_thought = thought && thought->is_boolean() && thought->get<bool>();
      if (const auto* text = json_string(part, "text")) {
        if (is_thought) {
          const auto* signature = signature_value(part);
          response.parts.push_back(model::ProviderThinkingPart{
              *text, signature && signature->is_string() ? std::optional<std::string>(signature->get<std::string>()) : std::nullopt,
              gemini_part(details)});
        } else if (!details.empty()) {
          response.parts.push_back(model::ProviderTextPart{*text, gemini_part(details)});
        } else {
          response.parts.push_back(model::TextPart{*text});
        }
      } else if (call == nullptr) {
        const auto* signature = signature_value(part);
        if (is_thought || (signature && signature->is_string())) {
          response.parts.push_back(model::ProviderOpaquePart{"part", part, gemini_part(std::move(details))});
        }
        continue;
      }
      if (call == nullptr) continue;
      const base::Json* id = json_member(*call, "id");
      if (id == nullptr) id = json_member(*call, "call_id");
      const bool has_id = id && id->is_string() && !id->get_ref<const std::string&>().empty();
      model::ToolCallPart tool_call;
      if (const auto* name = json_string(*call, "name")) tool_call.name = *name;
      tool_call.id = has_id ? id->get<std::string>() : tool_call.name;
      const auto* args = json_member(*call, "args");
      tool_call.arguments = model::ToolArguments::parsed(args ? *args : base::Json());
      if (has_id && !details.empty()) {
        auto provider = gemini_part(std::move(details));
        provider.id = tool_call.id;
        response.parts.push_back(model::ProviderToolCallPart{std::move(tool_call), std::move(provider)});
      } else {
        response.parts.push_back(std::move(tool_call));
      }
    }
  }
  static constexpr std::array<std::string_view, 2> kThoughts{"thoughtsTokenCount", "thoughts_token_count"};
  response.usage = usage::usage_from_named_with_options(body, "promptTokenCount", "candidatesTokenCount", false, kThoughts);
  response.provider = model::ProviderInfo{"gemini", std::nullopt, {}};
  response.finish_reason = gemini_finish_reason(candidate);
  copy_member(response.metadata.mutate(), candidate, "safetyRatings", "safety_ratings");
  copy_member(response.metadata.mutate(), body, "promptFeedback", "prompt_feedback");
  return response;
}

}  // namespace quorvantis::providers
