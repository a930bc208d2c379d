#pragma once
// A whole Anthropic Messages reply read into a `ModelResponse`. Thinking with its signature and
// redacted thinking come back as parts the request builder sends back unchanged.

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::providers::anthropic {

// Never fails: unknown blocks and mistyped members are skipped or left unset.
model::ModelResponse parse_response(const base::Json& body);

}  // namespace quorvantis::providers::anthropic
