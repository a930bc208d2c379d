#include "quorvantis/model/credential_redaction.hpp"

#include "quorvantis/base/writer.hpp"

namespace quorvantis::model {
namespace {

void replace_all(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
    text.replace(at, secret.size(), kRedactedCredential);
    at += kRedactedCredential.size();
  }
}

// The credential as JSON writers put it between the quotes of a string: escaped, and with "/"
// escaped too, as some writers do.
std::vector<std::string> json_escaped_forms(const std::string& secret) {
  std::vector<std::string> forms;
  std::string quoted = base::dump_json(base::Json(secret));
  std::string escaped = quoted.substr(1, quoted.size() - 2);
  if (escaped != secret) forms.push_back(escaped);
  if (escaped.find('/') != std::string::npos) {
    std::string slashed;
    for (const char c : escaped) {
      if (c == '/') slashed.push_back('\\');
      slashed.push_back(c);
    }
    forms.push_back(std::move(slashed));
  }
  return forms;
}

}  // namespace

void redact_credentials(std::string& text, const Credentials& credentials) {
  for (const auto& secret : credentials) {
    if (secret.empty()) continue;
    replace_all(text, secret);
    for (const auto& form : json_escaped_forms(secret)) replace_all(text, form);
  }
}

void redact_credentials(base::Json& value, const Credentials& credentials) {
  if (credentials.empty()) return;
  if (value.is_string()) {
    redact_credentials(value.get_ref<std::string&>(), credentials);
  } else if (value.is_array()) {
    for (auto& element : value) redact_credentials(element, credentials);
  } else if (value.is_object()) {
    bool renamed = false;
    for (auto& [key, member] : value.items()) {
      redact_credentials(member, credentials);
      std::string name = key;
      redact_credentials(name, credentials);
      renamed = renamed || name != key;
    }
    if (!renamed) return;
    base::Json rebuilt = base::Json::object();
    for (auto& [key, member] : value.items()) {
      std::string name = key;
      redact_credentials(name, credentials);
      rebuilt[std::move(name)] = std::move(member);
    }
    value = std::move(rebuilt);
  }
}

ModelError redact_credentials(ModelError error, const Credentials& credentials) {
  if (credentials.empty()) return error;
  std::string text = error.text();
  redact_credentials(text, credentials);
  switch (error.kind()) {
    case ModelError::Kind::message_mapping:
      return ModelError::message_mapping(std::move(text));
    case ModelError::Kind::response_parsing:
      return ModelError::response_parsing(std::move(text));
    case ModelError::Kind::transport:
      return ModelError::transport(std::move(text));
    case ModelError::Kind::real_model_request_blocked:
      return ModelError::real_model_request_blocked(std::move(text));
    case ModelError::Kind::cancelled:
      return ModelError::cancelled(std::move(text));
    case ModelError::Kind::unsupported_response:
      return ModelError::unsupported_response(std::move(text));
    case ModelError::Kind::provider_status: {
      base::Json body = error.body();
      redact_credentials(body, credentials);
      return ModelError::provider_status(error.status(), error.retryable(), std::move(body));
    }
    case ModelError::Kind::retry_exhausted:
      return ModelError::retry_exhausted(error.attempts(), redact_credentials(*error.source(), credentials));
  }
  return error;
}

}  // namespace quorvantis::model
