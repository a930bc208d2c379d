#include "quorvantis/filters/context_injection.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/filters/compact_messages.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/model/instructions.hpp"

namespace quorvantis::filters::context_injection {

model::ModelRequestPart user_text_part(std::string text, std::string_view source) {
  auto part = message::text_user_part(std::move(text));
  std::get<model::UserPromptPart>(part).metadata.emplace(std::string(kFilterSourceKey), std::string(source));
  return part;
}

base::JsonObject context_metadata(std::string_view type, std::string_view origin) {
  return {{std::string(kContextTypeKey), std::string(type)},
          {std::string(model::kContextOriginKey), std::string(origin)}};
}

std::optional<std::string_view> context_origin_for_type(std::string_view type) {
  if (type == kContextTypeRuntime) return model::kContextRuntime;
  if (type == kContextTypeHandoff) return model::kContextHandoff;
  if (type == kContextTypeEnvironment) return model::kContextEnvironment;
  return std::nullopt;
}

void annotate_context_parts(Parts& parts, std::string_view type, std::string_view origin) {
  for (auto& part : parts) {
    auto* prompt = std::get_if<model::UserPromptPart>(&part);
    if (!prompt) continue;
    prompt->metadata.insert_or_assign(std::string(kContextTypeKey), std::string(type));
    prompt->metadata.insert_or_assign(std::string(model::kContextOriginKey), std::string(origin));
  }
}

void push_unique_file_path(std::vector<std::string>& paths, std::string path) {
  if (base::trim_white_space(path).empty()) return;
  if (std::find(paths.begin(), paths.end(), path) != paths.end()) return;
  paths.push_back(std::move(path));
}

std::string build_file_inspection_prompt(const std::vector<std::string>& paths) {
  core::XmlWriter xml;
  xml.open_attrs(kFileInspectionElement, {{"contents-loaded", "false"}});
  xml.text_element_attrs("instruction", std::initializer_list<core::XmlAttribute>{}, kFileInspectionInstruction);
  for (const auto& path : paths) xml.empty_element_attrs("file", {{"path", path}});
  xml.close(kFileInspectionElement);
  return std::move(xml).finish();
}

namespace {

bool is_file_inspection_part(const model::ModelRequestPart& part) {
  const auto* prompt = std::get_if<model::UserPromptPart>(&part);
  if (!prompt) return false;
  auto source = prompt->metadata.find(std::string(kFilterSourceKey));
  return source != prompt->metadata.end() && source->second.is_string() &&
         source->second.get_ref<const std::string&>() == kAutoLoadFilesSource;
}

bool handoff_text_is_blank(const std::optional<std::string>& text) {
  return !text || base::trim_white_space(*text).empty();
}

// The handoff text: the context's own message, else the run metadata's.
std::optional<std::string> handoff_text(const context::AgentRunState& run, const context::AgentContext& context) {
  if (!handoff_text_is_blank(context.handoff_message)) return context.handoff_message;
  return message::metadata_text(run.metadata, kHandoffKey);
}

model::ModelRequestPart injected_context_part(std::string text, std::string_view type, std::string_view origin) {
  auto part = message::text_user_part(std::move(text));
  std::get<model::UserPromptPart>(part).metadata = context_metadata(type, origin);
  return part;
}

// The one request that replaces a handed-off history: its system prompts and instructions, then the
// restored blocks.
Messages restored_handoff_history(const context::AgentRunState& run, const context::AgentContext& context,
                                  const Messages& messages, std::string summary) {
  Parts parts;
  for (const auto& message : messages) {
    const auto* request = std::get_if<model::ModelRequest>(&message);
    if (!request) continue;
    std::copy_if(request->parts.begin(), request->parts.end(), std::back_inserter(parts), [](const auto& part) {
      return std::holds_alternative<model::SystemPromptPart>(part) ||
             std::holds_alternative<model::InstructionPart>(part);
    });
  }
  std::optional<std::vector<model::ContentPart>> original;
  if (context.user_prompts && !context.user_prompts->empty()) {
    original.emplace(context.user_prompts->begin(), context.user_prompts->end());
  }
  std::optional<std::string> previous;
  if (!handoff_text_is_blank(context.previous_assistant_response_reference)) {
    previous = context.previous_assistant_response_reference;
  }
  auto restored = message::build_handoff_request_parts(std::move(summary), std::move(original), previous,
                                                       context.steering_messages);
  parts.insert(parts.end(), std::make_move_iterator(restored.begin()), std::make_move_iterator(restored.end()));
  annotate_context_parts(parts, kContextTypeHandoff, model::kContextHandoff);

  model::ModelRequest request;
  request.parts = std::move(parts);
  request.run_id = run.run_id;
  request.conversation_id = run.conversation_id;
  request.metadata.emplace(std::string(compact::messages::kKeepKey), std::string(kHandoffKeepValue));
  Messages history;
  history.emplace_back(std::move(request));
  return history;
}

}  // namespace

void remove_file_inspection_parts(base::SharedList<model::ModelRequestPart>& parts) {
  erase_if(parts, is_file_inspection_part);
}

Messages handoff_filter(const context::AgentRunState& run, context::AgentContext& context, Messages messages) {
  context.context_restored = false;
  auto text = handoff_text(run, context);
  if (!text) return messages;
  if (text->find(compact::messages::kContextRestoredTag) != std::string::npos) {
    context.handoff_message.reset();
    context.context_restored = true;
    message::insert_context_part_after_control_parts(
        messages, injected_context_part(std::move(*text), kContextTypeHandoff, model::kContextHandoff));
    return messages;
  }
  auto restored = restored_handoff_history(run, context, messages, std::move(*text));
  context.handoff_message.reset();
  context.steering_messages.clear();
  context.context_restored = true;
  return restored;
}

Messages auto_load_files_filter(Messages messages, context::AgentRunState& run, context::AgentContext& context,
                                bool after_compaction) {
  if (messages.empty() || !std::holds_alternative<model::ModelRequest>(messages.back())) return messages;
  auto& last = std::get<model::ModelRequest>(messages.back());

  const auto key = run.metadata.find(std::string(kAutoLoadFilesKey));
  const bool key_exists = key != run.metadata.end();
  const base::Json* listed = key_exists && key->second.is_array() ? &key->second : nullptr;
  if (listed && !after_compaction) {
    auto injected = last.metadata.find(std::string(kAutoLoadInjectedKey));
    if (injected != last.metadata.end() && injected->second == base::Json(true)) listed = nullptr;
  }

  std::vector<std::string> paths;
  if (listed) {
    for (const auto& element : *listed) {
      if (element.is_string()) {
        push_unique_file_path(paths, element.get<std::string>());
      } else if (element.is_object()) {
        auto path = element.find("path");
        if (path != element.end() && path->is_string()) push_unique_file_path(paths, path->get<std::string>());
      }
    }
  }
  for (const auto& path : context.tool_state.auto_load_files) push_unique_file_path(paths, path);

  // The after-compaction pass consumes both sources, whether or not anything is left to inject.
  auto consume_sources = [&] {
    if (!after_compaction) return;
    context.tool_state.auto_load_files.clear();
    if (key_exists) run.metadata.erase(std::string(kAutoLoadFilesKey));
  };
  if (paths.empty()) {
    consume_sources();
    return messages;
  }
  if (after_compaction) {
    for (auto& message : messages) {
      if (auto* request = std::get_if<model::ModelRequest>(&message)) remove_file_inspection_parts(request->parts);
    }
  }
  last.parts.push_back(user_text_part(build_file_inspection_prompt(paths), kAutoLoadFilesSource));
  if (listed) last.metadata.insert_or_assign(std::string(kAutoLoadInjectedKey), true);
  consume_sources();
  return messages;
}

Messages inject_instruction_from_metadata(const context::AgentRunState& run, Messages messages,
                                          std::string_view key, std::string_view type) {
  auto text = message::metadata_text(run.metadata, key);
  if (!text) return messages;
  auto part = injected_context_part(std::move(*text), type, context_origin_for_type(type).value_or(""));
  message::insert_context_part_after_control_parts(messages, std::move(part));
  return messages;
}

Messages system_prompt_filter(const context::AgentRunState& run, Messages messages) {
  std::optional<model::SystemPromptPart> first;
  for (const model::ModelMessage& stored : run.message_history) {
    const auto* request = std::get_if<model::ModelRequest>(&stored);
    if (!request) continue;
    auto found = std::find_if(request->parts.begin(), request->parts.end(), [](const auto& part) {
      return std::holds_alternative<model::SystemPromptPart>(part);
    });
    if (found != request->parts.end()) {
      first = std::get<model::SystemPromptPart>(*found);
      break;
    }
  }
  if (!first || messages.empty()) return messages;
  for (auto& message : messages) {
    if (auto* request = std::get_if<model::ModelRequest>(&message)) {
      erase_if(request->parts,
                    [](const auto& part) { return std::holds_alternative<model::SystemPromptPart>(part); });
    }
  }
  if (auto* front = std::get_if<model::ModelRequest>(&messages.front())) {
    front->parts.mutate().insert(front->parts.mutate().begin(), std::move(*first));
  }
  return messages;
}

}  // namespace quorvantis::filters::context_injection
