#pragma once
// Keeps the credentials a request carried (its key, its bearer token) out of the errors built from
// the reply: a provider that echoes the key in its error body would otherwise put it in every text
// that shows the error.

#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/model_error.hpp"

namespace quorvantis::model {

// What stands in for a credential.
inline constexpr std::string_view kRedactedCredential = "[REDACTED]";

using Credentials = std::vector<std::string>;

// Every occurrence of a credential in `text`, as it is and as JSON writes it inside a string.
void redact_credentials(std::string& text, const Credentials& credentials);
// Every string of `value` at any depth, object keys included.
void redact_credentials(base::Json& value, const Credentials& credentials);
// The error's texts and body, and those of the errors it wraps.
ModelError redact_credentials(ModelError error, const Credentials& credentials);

}  // namespace quorvantis::model
