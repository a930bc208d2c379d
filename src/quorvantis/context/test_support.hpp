#pragma once
// Message parts shared by the context's tests.

#include <string>
#include <utility>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::context::test_support {

inline model::ToolReturnPart make_tool_return(std::string id, std::string name, base::Json content) {
  model::ToolReturnPart part;
  part.tool_call_id = std::move(id);
  part.name = std::move(name);
  part.content = std::move(content);
  return part;
}

inline model::UserPromptPart user_prompt(std::string text) {
  model::UserPromptPart part;
  part.content.push_back(model::TextContent{std::move(text)});
  return part;
}

inline model::ToolCallPart tool_call(std::string id, std::string name) {
  model::ToolCallPart call;
  call.id = std::move(id);
  call.name = std::move(name);
  return call;
}

}  // namespace quorvantis::context::test_support
