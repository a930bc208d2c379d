#include "quorvantis/model/prepare_request.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

#include "quorvantis/base/writer.hpp"

#include "quorvantis/model/instructions.hpp"
#include "quorvantis/model/normalization.hpp"

namespace quorvantis::model {

namespace {

constexpr std::string_view kImageGenerationToolType = "image_generation";
constexpr std::string_view kSchemaPlaceholder = "{schema}";
constexpr std::string_view kUnsupportedByProfile = "unsupported_by_model_profile";

std::optional<ModelSettings> merged_settings(const std::optional<ModelSettings>& defaults,
                                             std::optional<ModelSettings> settings) {
  if (!defaults) return settings;
  if (!settings) return defaults;
  return defaults->merge(*settings);
}

OutputMode structured_mode(StructuredOutputMode mode) {
  switch (mode) {
    case StructuredOutputMode::native_json_schema:
      return OutputMode::native_json_schema;
    case StructuredOutputMode::native_json_object:
      return OutputMode::native_json_object;
    case StructuredOutputMode::output_tool:
      return OutputMode::tool;
    case StructuredOutputMode::prompted:
      return OutputMode::prompted;
  }
  return OutputMode::native_json_schema;
}

bool maps_to(const NativeToolDefinition& tool, NativeToolKind kind) {
  return native_tool_kind_from_tool_type(tool.tool_type) == kind;
}

OutputMode resolve_output_mode(ModelRequestParameters& params, const ModelProfile& profile, base::Json& adaptations) {
  bool has_schema = params.output_schema.has_value();
  OutputMode requested = params.output_mode.value_or(OutputMode::auto_);
  switch (requested) {
    case OutputMode::auto_:
      return has_schema ? structured_mode(profile.default_structured_output_mode) : OutputMode::text;
    case OutputMode::tool_or_text:
      if (!has_schema) return OutputMode::text;
      if (!params.allow_text_output) params.allow_text_output = true;
      return OutputMode::tool_or_text;
    case OutputMode::image:
      if (!profile.supports_image_output) {
        params.allow_text_output = true;
        params.allow_image_output = false;
        adaptations[std::string(kAdaptImageOutputFallback)] = {
            {"protocol", std::string(to_string(profile.protocol_family))},
            {"reason", kUnsupportedByProfile},
            {"requested", "image"},
            {"selected", "text"},
        };
        return OutputMode::text;
      }
      if (!params.allow_image_output) params.allow_image_output = true;
      if (profile.native_tool_kinds.contains(NativeToolKind::image_generation) &&
          std::ranges::none_of(params.native_tools, [](const NativeToolDefinition& tool) {
            return maps_to(tool, NativeToolKind::image_generation);
          })) {
        params.native_tools.push_back(NativeToolDefinition{.tool_type = std::string(kImageGenerationToolType)});
        adaptations[std::string(kAdaptImageGenerationToolAdded)] = true;
      }
      return OutputMode::image;
    default:
      return requested;
  }
}

// The names a tool choice restricts the function tools to; nothing when it keeps every tool.
const std::vector<std::string>* allowed_tool_names(const ToolChoice& choice, bool& remove_all) {
  const ToolChoiceVariant& variant = choice.variant();
  if (std::holds_alternative<ToolChoiceNone>(variant)) {
    remove_all = true;
    return nullptr;
  }
  if (auto* tools = std::get_if<ToolChoiceTools>(&variant)) return &tools->names;
  if (auto* tool_or_output = std::get_if<ToolChoiceToolOrOutput>(&variant)) return &tool_or_output->function_tools;
  return nullptr;
}

void filter_function_tools(ModelRequestParameters& params, const std::optional<ModelSettings>& settings,
                           base::Json& adaptations) {
  if (!settings || !settings->tool_choice) return;
  bool remove_all = false;
  const std::vector<std::string>* names = allowed_tool_names(*settings->tool_choice, remove_all);
  std::size_t before = params.tools.size();
  if (remove_all) {
    params.tools.clear();
  } else if (names) {
    erase_if(params.tools, [&](const ToolDefinition& tool) {
      return std::ranges::find(*names, tool.name) == names->end();
    });
  }
  if (std::size_t removed = before - params.tools.size(); removed > 0) {
    adaptations[std::string(kAdaptFunctionToolsFiltered)] = removed;
  }
}

void filter_native_tools(ModelRequestParameters& params, const ModelProfile& profile, base::Json& adaptations) {
  auto& tools = params.native_tools;
  std::size_t before = tools.size();
  std::erase_if(tools, [&](const NativeToolDefinition& tool) {
    auto kind = native_tool_kind_from_tool_type(tool.tool_type);
    return !kind || !profile.native_tool_kinds.contains(*kind);
  });
  if (std::size_t removed = before - tools.size(); removed > 0) {
    adaptations[std::string(kAdaptNativeToolsFiltered)] = removed;
  }

  before = tools.size();
  std::unordered_set<std::string> seen;
  std::erase_if(tools, [&](const NativeToolDefinition& tool) {
    std::string key = tool.tool_type;
    key += ':';
    key += base::dump_json(base::Json(tool.config));
    return !seen.insert(std::move(key)).second;
  });
  if (std::size_t removed = before - tools.size(); removed > 0) {
    adaptations[std::string(kAdaptNativeToolsDeduplicated)] = removed;
  }
}

void transform_schemas(ModelRequestParameters& params, const ModelProfile& profile, base::Json& adaptations) {
  if (!profile.json_schema_transformer) return;
  const JsonSchemaTransformer& transformer = *profile.json_schema_transformer;
  if (!params.tools.empty()) {
    for (auto& tool : params.tools.mutate()) tool.parameters = transformer.transform_schema(tool.parameters);
  }
  if (params.output_schema) {
    auto& schema = *params.output_schema;
    if (auto member = schema.is_object() ? schema.find("schema") : schema.end(); member != schema.end()) {
      *member = transformer.transform_schema(*member);
    } else {
      schema = transformer.transform_schema(schema);
    }
  }
  adaptations[std::string(kAdaptJsonSchemaTransformer)] = transformer.name();
}

std::string fill_template(std::string_view templ, const std::string& schema) {
  std::string text;
  text.reserve(templ.size() + schema.size());
  std::size_t start = 0;
  for (std::size_t at; (at = templ.find(kSchemaPlaceholder, start)) != std::string_view::npos;
       start = at + kSchemaPlaceholder.size()) {
    text.append(templ.substr(start, at - start)).append(schema);
  }
  text.append(templ.substr(start));
  return text;
}

void add_schema_instruction(ModelRequestParameters& params, const ModelProfile& profile, OutputMode mode) {
  if (!params.output_schema) return;
  std::string_view origin;
  if (mode == OutputMode::prompted) {
    origin = kOriginPromptedOutput;
  } else if (mode == OutputMode::native_json_schema && profile.native_output_schema_instruction) {
    origin = kOriginNativeOutputSchema;
  } else {
    return;
  }
  PreparedInstruction instruction;
  instruction.text = fill_template(profile.prompted_output_template, base::dump_json(*params.output_schema));
  instruction.metadata.insert_or_assign(std::string(kInstructionOriginKey), origin);
  params.instructions.push_back(std::move(instruction));
}

// Every step up to the conversation: settings, output mode, thinking, tools, schemas and the
// schema instruction.
PreparedModelRequest prepare_parameters(const std::optional<ModelSettings>& default_settings,
                                        std::optional<ModelSettings> settings, ModelRequestParameters params,
                                        const ModelProfile& profile) {
  PreparedModelRequest prepared;
  prepared.settings = merged_settings(default_settings, std::move(settings));

  prepared.output_mode = resolve_output_mode(params, profile, prepared.adaptations);
  params.output_mode = prepared.output_mode;

  if (prepared.settings && prepared.settings->thinking && (profile.supports_thinking || profile.thinking_required) &&
      !params.thinking) {
    params.thinking = prepared.settings->thinking;
  }

  filter_function_tools(params, prepared.settings, prepared.adaptations);
  filter_native_tools(params, profile, prepared.adaptations);
  transform_schemas(params, profile, prepared.adaptations);
  add_schema_instruction(params, profile, prepared.output_mode);

  prepared.params = std::move(params);
  prepared.profile = profile;
  return prepared;
}

PreparedModelRequest finish(PreparedModelRequest prepared, SharedMessages messages) {
  MessageNormalization normalization = prepared.profile.message_normalization;
  if (auto normalized = normalization::prepare_messages_if_changed(*messages, normalization)) {
    prepared.normalized_messages = std::make_shared<const MessageList>(std::move(*normalized));
    prepared.adaptations[std::string(kAdaptMessageNormalization)] = std::string(to_string(normalization));
  } else {
    prepared.normalized_messages = messages;
  }
  prepared.messages = std::move(messages);
  return std::move(prepared).with_thinking_from_params();
}

}  // namespace

PreparedModelRequest PreparedModelRequest::with_thinking_from_params() && {
  thinking = params.thinking;
  return std::move(*this);
}

PreparedModelRequest prepare_model_request(MessageList messages, const std::optional<ModelSettings>& default_settings,
                                           std::optional<ModelSettings> settings, ModelRequestParameters params,
                                           const ModelProfile& profile) {
  PreparedModelRequest prepared = prepare_parameters(default_settings, std::move(settings), std::move(params), profile);
  prepare::attach_prepared_instructions_in_place(messages, prepared.params.instructions);
  return finish(std::move(prepared), std::make_shared<const MessageList>(std::move(messages)));
}

PreparedModelRequest prepare_model_request(SharedMessages history,
                                           const std::optional<ModelSettings>& default_settings,
                                           std::optional<ModelSettings> settings, ModelRequestParameters params,
                                           const ModelProfile& profile) {
  PreparedModelRequest prepared = prepare_parameters(default_settings, std::move(settings), std::move(params), profile);
  if (!history) history = std::make_shared<const MessageList>();
  if (prepare::attachment_needed(*history, prepared.params.instructions)) {
    // Messages own their parts, so editing the latest request means copying the list.
    MessageList messages = *history;
    prepare::attach_prepared_instructions_in_place(messages, prepared.params.instructions);
    history = std::make_shared<const MessageList>(std::move(messages));
  }
  return finish(std::move(prepared), std::move(history));
}

PreparedModelRequest prepare_model_request(const ModelCall& call, const std::optional<ModelSettings>& default_settings,
                                           const ModelProfile& profile) {
  return prepare_model_request(call.messages.shared(), default_settings, call.settings, *call.params, profile);
}

}  // namespace quorvantis::model
