#pragma once
// The one failure of a model call. Each error has two texts: `display()` for logs, which may carry
// provider text and bodies, and `public_message()` for users, which carries at most a status and an
// attempt count.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quorvantis/base/json.hpp"

namespace quorvantis::model {

class ModelError {
 public:
  enum class Kind : std::uint8_t {
    message_mapping,
    response_parsing,
    transport,
    real_model_request_blocked,
    provider_status,
    retry_exhausted,
    cancelled,
    unsupported_response,
  };

  static ModelError message_mapping(std::string text);
  static ModelError response_parsing(std::string text);
  static ModelError transport(std::string text);
  static ModelError real_model_request_blocked(std::string url);
  static ModelError provider_status(std::uint16_t status, bool retryable, base::Json body);
  static ModelError retry_exhausted(std::uint32_t attempts, ModelError source);
  static ModelError cancelled(std::string reason);
  static ModelError unsupported_response(std::string text);

  Kind kind() const { return kind_; }
  // The text of message_mapping, response_parsing, transport and unsupported_response; the URL of
  // real_model_request_blocked; the reason of cancelled; empty otherwise.
  const std::string& text() const { return text_; }
  const std::string& url() const { return text_; }
  const std::string& reason() const { return text_; }
  // provider_status only.
  std::uint16_t status() const { return status_; }
  bool retryable() const { return retryable_; }
  const base::Json& body() const { return body_; }
  // retry_exhausted only.
  std::uint32_t attempts() const { return attempts_; }
  // The error retries gave up on; null for other kinds.
  const ModelError* source() const { return source_.get(); }

  std::string display() const;
  std::string public_message() const;

  bool operator==(const ModelError& other) const;

 private:
  explicit ModelError(Kind kind) : kind_(kind) {}
  ModelError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  bool retryable_ = false;
  std::uint16_t status_ = 0;
  std::uint32_t attempts_ = 0;
  std::string text_;
  base::Json body_;
  std::shared_ptr<const ModelError> source_;
};

// A URL fit for log texts: the query and fragment are cut off, since they may carry keys.
std::string_view url_for_logs(std::string_view url);

}  // namespace quorvantis::model
