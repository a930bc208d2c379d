#pragma once
// The provider's own switch for answering in JSON, added to a finished wire body when the request
// asks for native structured output.

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/prepare_request.hpp"
#include "quorvantis/model/profile.hpp"

namespace quorvantis::model_client::output_schema {

// Acts only for the native JSON schema and JSON object modes and on a JSON object body; a member
// that has to hold the switch but is no object leaves the body as it is.
void apply_output_schema(base::Json& body, const model::ModelProfile& profile,
                         const model::PreparedModelRequest& prepared);

}  // namespace quorvantis::model_client::output_schema
