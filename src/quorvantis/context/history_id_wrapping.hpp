#pragma once
// Wrapping the tool-call ids of a shared history: a history whose ids are all wrapped already is
// left shared, and one that is not is copied once.

#include "quorvantis/context/small_stores.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::context {

// Whether wrapping would change the message (an id without the wrapper's prefix).
bool tool_ids_need_wrapping(const ToolIdWrapper& wrapper, const model::ModelMessage& message);
// `ToolIdWrapper::wrap_messages` for a shared history, which is copied only when a message changes.
void wrap_tool_ids(ToolIdWrapper& wrapper, model::MessageHistory& messages);

}  // namespace quorvantis::context
