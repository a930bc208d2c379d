#include "quorvantis/providers/openai_responses/stream.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <set>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/model/retry.hpp"
#include "quorvantis/providers/json_access.hpp"
#include "quorvantis/providers/openai_responses/response.hpp"
#include "quorvantis/providers/usage.hpp"

namespace quorvantis::providers::openai_responses {

namespace {

using model::ModelError;
using model::PartDelta;
using model::PartEnd;
using model::PartStart;

constexpr std::array<std::string_view, 11> kOpaqueTypes = {
    "mcp_call",         "mcp_list_tools",        "mcp_approval_request", "web_search_call",
    "file_search_call", "tool_search_call",      "code_interpreter_call", "image_generation_call",
    "custom_tool_call", "custom_tool_call_output", "compaction",
};

bool is_reasoning_delta(std::string_view type) {
  return type == "response.reasoning_summary_text.delta" || type == "response.reasoning_text.delta" ||
         type == "response.reasoning_summary.delta" || type == "response.reasoning.delta";
}

bool is_reasoning_done(std::string_view type) {
  return type == "response.reasoning_summary_text.done" || type == "response.reasoning_text.done" ||
         type == "response.reasoning_summary.done" || type == "response.reasoning.done";
}

std::string item_key(const base::Json& event, const base::Json& item, std::string_view fallback) {
  const base::Json* named = json_member(event, "item_id");
  if (named == nullptr) named = json_member(item, "id");
  if (named == nullptr) named = json_member(item, "call_id");
  if (named != nullptr && named->is_string()) return named->get<std::string>();
  if (const auto* index = json_member(event, "output_index"); index && index->is_number_unsigned()) {
    return "output-" + std::to_string(index->get<std::uint64_t>());
  }
  return std::string(fallback);
}

// The first present of item "call_id" and "id", when a string.
const std::string* call_id_of(const base::Json& item) {
  const base::Json* id = json_member(item, "call_id");
  if (id == nullptr) id = json_member(item, "id");
  return id && id->is_string() ? &id->get_ref<const std::string&>() : nullptr;
}

std::string call_key(const std::string& id, const std::string& name) { return id.empty() ? "name:" + name : "id:" + id; }

// A status given as "status", else "status_code", when below 65536.
std::optional<std::uint16_t> explicit_status(const base::Json* object) {
  if (object == nullptr) return std::nullopt;
  const base::Json* value = json_member(*object, "status");
  if (value == nullptr) value = json_member(*object, "status_code");
  if (value == nullptr) return std::nullopt;
  const auto status = usage::token_count(*value);
  if (!status || *status > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  return static_cast<std::uint16_t>(*status);
}

}  // namespace

namespace stream {

std::string response_item_key(const base::Json& event, const base::Json& item) {
  return item_key(event, item, "response-item");
}

std::string function_call_item_key(const base::Json& event, const base::Json& item) {
  return item_key(event, item, "function-call");
}

bool is_opaque_response_item_type(std::string_view type) {
  return std::ranges::find(kOpaqueTypes, type) != kOpaqueTypes.end();
}

ModelError response_failed_error(const base::Json& event) {
  const auto* response = json_member(event, "response");
  const auto* event_error = json_member(event, "error");
  const auto* response_error = response ? json_member(*response, "error") : nullptr;
  std::optional<std::uint16_t> status;
  for (const auto* candidate : {&event, response, event_error, response_error}) {
    if ((status = explicit_status(candidate))) break;
  }
  const auto* error = response_error != nullptr ? response_error : event_error;
  const std::string* code = nullptr;
  if (error != nullptr) {
    const base::Json* value = json_member(*error, "code");
    if (value == nullptr) value = json_member(*error, "type");
    if (value != nullptr && value->is_string()) code = &value->get_ref<const std::string&>();
  }
  const auto is = [&](std::initializer_list<std::string_view> codes) {
    return code != nullptr && std::ranges::find(codes, *code) != codes.end();
  };
  const model::RetryPolicy policy;
  const bool always_retried = is({"slow_down", "rate_limit_exceeded", "server_is_overloaded", "websocket_connection_limit_reached"});
  if (status) return ModelError::provider_status(*status, always_retried || policy.retries_status(*status), event);
  std::uint16_t fallback = 500;
  if (is({"slow_down", "server_is_overloaded"})) {
    fallback = 503;
  } else if (is({"rate_limit_exceeded", "insufficient_quota", "usage_not_included"})) {
    fallback = 429;
  } else if (is({"websocket_connection_limit_reached", "cyber_policy", "invalid_prompt", "invalid_request_error",
                 "context_length_exceeded"})) {
    fallback = 400;
  }
  return ModelError::provider_status(fallback, always_retried || policy.retries_status(fallback), event);
}

ModelError response_incomplete_error(const base::Json& event) {
  const std::string* reason = nullptr;
  if (const auto* response = json_member(event, "response")) {
    if (const auto* details = json_member(*response, "incomplete_details")) reason = json_string(*details, "reason");
  }
  return ModelError::unsupported_response("incomplete response returned, reason: " +
                                          (reason ? *reason : std::string("unknown")));
}

}  // namespace stream

namespace response_parts {

model::ModelResponsePart streamed_tool_call_part(const StreamedFunctionCall& call) {
  model::ProviderToolCallPart part;
  part.call.id = call.call_id.empty() ? call.item_id : call.call_id;
  part.call.name = call.name;
  part.call.arguments = model::ToolArguments::from_provider_value(base::Json(call.arguments));
  part.provider.provider_name = "openai";
  if (!call.item_id.empty()) part.provider.id = call.item_id;
  if (call.namespace_) part.provider.details["namespace"] = *call.namespace_;
  if (call.status) part.provider.details["status"] = *call.status;
  return part;
}

void append_missing_opaque_items(model::ModelResponse& response, const std::map<std::string, base::Json>& items) {
  std::set<std::string, std::less<>> ids;
  for (const auto& part : response.parts) {
    std::visit(
        [&](const auto& p) {
          if constexpr (requires { p.provider.id; }) {
            if (p.provider.id) ids.insert(*p.provider.id);
          }
        },
        part);
  }
  for (const auto& [key, item] : items) {
    const base::Json* named = json_member(item, "id");
    if (named == nullptr) named = json_member(item, "call_id");
    const std::string id = named && named->is_string() ? named->get<std::string>() : key;
    if (ids.contains(id)) continue;
    model::ProviderOpaquePart part;
    const auto* type = json_string(item, "type");
    part.item_type = type ? *type : "response_item";
    part.payload = item;
    part.provider.provider_name = "openai";
    if (!id.empty()) part.provider.id = id;
    response.parts.push_back(std::move(part));
  }
}

}  // namespace response_parts

void OpenAiResponsesStreamParser::end_text_part(Events& out) {
  out.push_back(PartEnd{kTextIndex, "text"});
  text_open_ = false;
}

void OpenAiResponsesStreamParser::end_reasoning_part(Events& out) {
  out.push_back(PartEnd{kThinkingIndex, "thinking"});
  reasoning_open_ = false;
}

void OpenAiResponsesStreamParser::end_open_parts(Events& out) {
  if (reasoning_open_) end_reasoning_part(out);
  if (text_open_) end_text_part(out);
}

void OpenAiResponsesStreamParser::push_text_delta(const base::Json& event, Events& out) {
  if (!text_open_) {
    text_open_ = true;
    out.push_back(PartStart{kTextIndex, "text"});
  }
  if (const auto* delta = json_string(event, "delta")) {
    text_ += *delta;
    out.push_back(PartDelta::text(kTextIndex, *delta));
  }
}

void OpenAiResponsesStreamParser::push_reasoning_delta(const base::Json& event, Events& out) {
  if (const auto* id = json_string(event, "item_id")) reasoning_item_id_ = *id;
  if (!reasoning_open_) {
    reasoning_open_ = true;
    out.push_back(PartStart{kThinkingIndex, "thinking"});
  }
  const base::Json* delta = json_member(event, "delta");
  if (delta == nullptr) delta = json_member(event, "text");
  if (delta != nullptr && delta->is_string()) {
    const auto& text = delta->get_ref<const std::string&>();
    reasoning_text_ += text;
    out.push_back(PartDelta{kThinkingIndex, model::ThinkingDelta{text}});
  }
}

void OpenAiResponsesStreamParser::update_reasoning_from_item(const base::Json& item) {
  if (const auto* id = json_string(item, "id")) reasoning_item_id_ = *id;
  if (const auto* encrypted = json_string(item, "encrypted_content")) {
    reasoning_encrypted_content_ = *encrypted;
    reasoning_details_["encrypted_content"] = *encrypted;
  }
  if (auto raw = element_texts(item, "content"); !raw.empty()) reasoning_details_["raw_content"] = std::move(raw);
  if (reasoning_text_.empty()) reasoning_text_ = reasoning_summary_text(item);
}

StreamedFunctionCall& OpenAiResponsesStreamParser::ensure_function_call_started(const std::string& key,
                                                                                const base::Json& item, Events& out) {
  if (next_tool_index_ == 0) next_tool_index_ = kFirstCallIndex;
  auto [it, inserted] = function_calls_.try_emplace(key);
  auto& call = it->second;
  if (inserted) {
    call.index = next_tool_index_;
    if (next_tool_index_ != std::numeric_limits<std::size_t>::max()) ++next_tool_index_;
    const auto* id = json_string(item, "id");
    call.item_id = id ? *id : key;
    const auto* call_id = call_id_of(item);
    call.call_id = call_id ? *call_id : key;
    call.namespace_ = json_string_copy(item, "namespace");
    call.status = json_string_copy(item, "status");
  }
  if (!call.started) {
    call.started = true;
    out.push_back(PartStart{call.index, "tool_call"});
  }
  return call;
}

void OpenAiResponsesStreamParser::update_function_call_from_item(StreamedFunctionCall& call, const base::Json& item,
                                                                 bool done, Events& out) {
  if (const auto* id = json_string(item, "id")) call.item_id = *id;
  if (const auto* call_id = call_id_of(item)) call.call_id = *call_id;
  if (const auto* ns = json_string(item, "namespace")) call.namespace_ = *ns;
  if (const auto* status = json_string(item, "status")) call.status = *status;
  if (const auto* name = json_string(item, "name"); name && !name->empty() && *name != call.name) {
    call.name = *name;
    out.push_back(PartDelta{call.index, model::ToolCallNameDelta{call.name}});
  }
  if (const auto* arguments = json_string(item, "arguments")) {
    update_function_call_arguments(call, *arguments, out);
  } else if (done && call.arguments.empty()) {
    call.arguments = "{}";
  }
}

void OpenAiResponsesStreamParser::update_function_call_arguments(StreamedFunctionCall& call, const std::string& full,
                                                                 Events& out) {
  if (full.empty() || full == call.arguments) return;
  std::optional<std::string> delta;
  if (call.arguments.empty()) {
    delta = full;
  } else if (full.size() > call.arguments.size() && full.starts_with(call.arguments)) {
    delta = full.substr(call.arguments.size());
  }
  call.arguments = full;
  if (delta) out.push_back(PartDelta{call.index, model::ToolCallArgumentsDelta{std::move(*delta)}});
}

void OpenAiResponsesStreamParser::push_output_item(const base::Json& event, bool done, Events& out) {
  const auto* item = json_member(event, "item");
  if (item == nullptr) return;
  const auto* kind = json_string(*item, "type");
  if (kind == nullptr) return;
  if (*kind == "reasoning") {
    update_reasoning_from_item(*item);
  } else if (*kind == "function_call") {
    auto& call = ensure_function_call_started(stream::function_call_item_key(event, *item), *item, out);
    update_function_call_from_item(call, *item, done, out);
    if (done && !call.ended) {
      call.ended = true;
      out.push_back(PartEnd{call.index, "tool_call"});
    }
  } else if (stream::is_opaque_response_item_type(*kind)) {
    opaque_items_[stream::response_item_key(event, *item)] = *item;
  }
}

void OpenAiResponsesStreamParser::push_function_call_arguments_delta(const base::Json& event, Events& out) {
  const auto* key = json_string(event, "item_id");
  if (key == nullptr) return;
  auto& call = ensure_function_call_started(*key, base::Json(), out);
  if (const auto* delta = json_string(event, "delta"); delta && !delta->empty()) {
    call.arguments += *delta;
    out.push_back(PartDelta{call.index, model::ToolCallArgumentsDelta{*delta}});
  }
}

void OpenAiResponsesStreamParser::push_function_call_arguments_done(const base::Json& event, Events& out) {
  const auto* key = json_string(event, "item_id");
  if (key == nullptr) return;
  auto& call = ensure_function_call_started(*key, base::Json(), out);
  const base::Json* full = json_member(event, "arguments");
  if (full == nullptr) full = json_member(event, "delta");
  if (full != nullptr && full->is_string()) update_function_call_arguments(call, full->get_ref<const std::string&>(), out);
}

void OpenAiResponsesStreamParser::push_custom_tool_call_input_delta(const base::Json& event) {
  const base::Json* key = json_member(event, "item_id");
  if (key == nullptr) key = json_member(event, "call_id");
  if (key == nullptr || !key->is_string()) return;
  const auto* delta = json_string(event, "delta");
  if (delta == nullptr || delta->empty()) return;
  const auto& name = key->get_ref<const std::string&>();
  auto [it, inserted] = opaque_items_.try_emplace(name);
  if (inserted) it->second = {{"call_id", name}, {"input", ""}, {"type", "custom_tool_call"}};
  auto& entry = it->second;
  if (!entry.is_object()) return;
  auto& input = entry["input"];
  if (!input.is_string()) input = "";
  input.get_ref<std::string&>() += *delta;
}

void OpenAiResponsesStreamParser::response_with_streamed_parts_fallback(model::ModelResponse& response) const {
  std::string text;
  bool has_thinking = false;
  std::set<std::string, std::less<>> call_keys;
  for (const auto& part : response.parts) {
    if (const auto* part_text = model::text_of(part)) text += *part_text;
    has_thinking = has_thinking || std::holds_alternative<model::ThinkingPart>(part) ||
                   std::holds_alternative<model::ProviderThinkingPart>(part);
    if (const auto* call = model::tool_call_of(part)) call_keys.insert(call_key(call->id, call->name));
  }
  if (!has_thinking && (reasoning_encrypted_content_ || !reasoning_text_.empty())) {
    model::ProviderThinkingPart thinking;
    thinking.text = reasoning_text_;
    thinking.signature = reasoning_encrypted_content_;
    thinking.provider.provider_name = "openai";
    if (reasoning_item_id_ && !reasoning_item_id_->empty()) thinking.provider.id = reasoning_item_id_;
    thinking.provider.details = reasoning_details_;
    response.parts.mutate().insert(response.parts.mutate().begin(), std::move(thinking));
  }
  if (text.empty() && !text_.empty()) response.parts.push_back(model::TextPart{text_});
  std::vector<const StreamedFunctionCall*> calls;
  for (const auto& [key, call] : function_calls_) {
    if (!call.name.empty()) calls.push_back(&call);
  }
  std::ranges::stable_sort(calls, {}, &StreamedFunctionCall::index);
  for (const auto* call : calls) {
    auto part = response_parts::streamed_tool_call_part(*call);
    const auto* streamed = model::tool_call_of(part);
    if (!call_keys.contains(call_key(streamed->id, streamed->name))) response.parts.push_back(std::move(part));
  }
  response_parts::append_missing_opaque_items(response, opaque_items_);
}

std::expected<model::ModelResponse, ModelError> OpenAiResponsesStreamParser::complete(const base::Json& event,
                                                                                      Events& out) {
  end_open_parts(out);
  model::ModelResponse response;
  if (const auto* body = json_member(event, "response")) {
    auto parsed = parse_response(*body);
    if (!parsed) return base::forward_error(std::move(parsed));
    response = std::move(*parsed);
  } else {
    response.provider = model::ProviderInfo{"openai", std::nullopt, {}};
  }
  response_with_streamed_parts_fallback(response);
  return response;
}

std::expected<OpenAiResponsesStreamParser::Events, ModelError> OpenAiResponsesStreamParser::push_event(
    const base::Json& event) {
  Events out;
  const auto* type_value = json_string(event, "type");
  if (type_value == nullptr) return out;
  const std::string_view type = *type_value;
  if (type == "response.output_text.delta") {
    push_text_delta(event, out);
  } else if (type == "response.output_text.done") {
    if (text_open_) end_text_part(out);
  } else if (is_reasoning_delta(type)) {
    push_reasoning_delta(event, out);
  } else if (is_reasoning_done(type)) {
    if (reasoning_open_) end_reasoning_part(out);
  } else if (type == "response.output_item.added") {
    push_output_item(event, false, out);
  } else if (type == "response.output_item.done") {
    push_output_item(event, true, out);
  } else if (type == "response.function_call_arguments.delta") {
    push_function_call_arguments_delta(event, out);
  } else if (type == "response.function_call_arguments.done") {
    push_function_call_arguments_done(event, out);
  } else if (type == "response.custom_tool_call_input.delta") {
    push_custom_tool_call_input_delta(event);
  } else if (type == "response.completed") {
    auto response = complete(event, out);
    if (!response) return base::forward_error(std::move(response));
    out.push_back(std::move(*response));
    completed_ = true;
  } else if (type == "response.failed") {
    return std::unexpected(stream::response_failed_error(event));
  } else if (type == "response.incomplete") {
    return std::unexpected(stream::response_incomplete_error(event));
  }
  return out;
}

}  // namespace quorvantis::providers::openai_responses
