#pragma once
// The JSON form in which Python code describes a model response (a scripted reply of `TestModel`,
// the value a `FunctionModel` callback returns): a string is a text reply; an object carries "text"
// or "tool_calls". A failure is the message of the ValueError Python sees.

#include <expected>
#include <string>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::python::model_api {

std::expected<model::ModelResponse, std::string> parse_response(base::Json value);
// An array of response values, read in order; the first failure wins.
std::expected<std::vector<model::ModelResponse>, std::string> parse_response_list(base::Json value);
// {"id": str, "name": str, "arguments": any (default {})}; other keys are ignored.
std::expected<model::ToolCallPart, std::string> parse_tool_call(base::Json value);

// The value as the messages show it: Null, Bool(true), Number(7), String("a"), Array [..],
// Object {"k": ..}.
std::string json_debug(const base::Json& value);

}  // namespace quorvantis::python::model_api
