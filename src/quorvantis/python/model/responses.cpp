#include "quorvantis/python/model/responses.hpp"

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/expected.hpp"

namespace quorvantis::python::model_api {

namespace {

constexpr const char* kTextNotString = "response text must be a string";
constexpr const char* kNeedsTextOrCalls = "response objects must contain 'text' or 'tool_calls'";
constexpr const char* kCallsNotList = "tool_calls must be a list";
constexpr const char* kCallNotObject = "tool call must be an object";
constexpr const char* kCallId = "tool call requires string id";
constexpr const char* kCallName = "tool call requires string name";

// Removes `key` from `object` and returns its value, if it had one.
std::optional<base::Json> take(base::Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end()) return std::nullopt;
  base::Json value = std::move(*found);
  object.erase(found);
  return value;
}

void append_debug(std::string& out, const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null:
      out += "Null";
      return;
    case base::Json::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case base::Json::value_t::string:
      out += "String(";
      base::append_debug_quoted(out, value.get_ref<const std::string&>());
      out += ')';
      return;
    case base::Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, item);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        base::append_debug_quoted(out, key);
        out += ": ";
        append_debug(out, item);
      }
      out += '}';
      return;
    }
    default:
      out += "Number(";
      out += value.dump();
      out += ')';
  }
}

}  // namespace

std::string json_debug(const base::Json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

std::expected<model::ToolCallPart, std::string> parse_tool_call(base::Json value) {
  if (!value.is_object()) return std::unexpected(kCallNotObject);
  auto id = take(value, "id");
  if (!id || !id->is_string()) return std::unexpected(kCallId);
  auto name = take(value, "name");
  if (!name || !name->is_string()) return std::unexpected(kCallName);
  auto arguments = take(value, "arguments");
  model::ToolCallPart call;
  call.id = std::move(id->get_ref<std::string&>());
  call.name = std::move(name->get_ref<std::string&>());
  // Kept as the JSON value it is: a string stays a string, never read as JSON text.
  call.arguments = model::ToolArguments::parsed(arguments ? std::move(*arguments) : base::Json::object());
  return call;
}

std::expected<model::ModelResponse, std::string> parse_response(base::Json value) {
  if (value.is_string()) return model::ModelResponse::text(std::move(value.get_ref<std::string&>()));
  if (!value.is_object()) return std::unexpected(fmt::format("unsupported response value: {}", json_debug(value)));
  if (auto text = take(value, "text")) {
    if (!text->is_string()) return std::unexpected(kTextNotString);
    return model::ModelResponse::text(std::move(text->get_ref<std::string&>()));
  }
  auto calls = take(value, "tool_calls");
  if (!calls) return std::unexpected(kNeedsTextOrCalls);
  if (!calls->is_array()) return std::unexpected(kCallsNotList);
  model::ModelResponse response;
  response.parts.reserve(calls->size());
  for (auto& item : *calls) {
    auto call = parse_tool_call(std::move(item));
    if (!call) return base::forward_error(std::move(call));
    response.parts.emplace_back(std::move(*call));
  }
  return response;
}

std::expected<std::vector<model::ModelResponse>, std::string> parse_response_list(base::Json value) {
  if (!value.is_array()) return std::unexpected(fmt::format("responses must be a list, got {}", json_debug(value)));
  std::vector<model::ModelResponse> responses;
  responses.reserve(value.size());
  for (auto& item : value) {
    auto response = parse_response(std::move(item));
    if (!response) return base::forward_error(std::move(response));
    responses.push_back(std::move(*response));
  }
  return responses;
}

}  // namespace quorvantis::python::model_api
