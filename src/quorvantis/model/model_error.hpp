#pragma once
// The failure of a model call: a detailed text for logs and a public text for users that never
// carries provider text, URLs or bodies.

#include <cstdint>
#include <memory>
#include <string>

#include "quorvantis/base/json.hpp"

namespace quorvantis::model {

class ModelError {
 public:
  enum class Kind {
    message_mapping,
    response_parsing,
    transport,
    real_model_request_blocked,
    provider_status,
    retry_exhausted,
    cancelled,
    unsupported_response,
  };

  static ModelError message_mapping(std::string message);
  static ModelError response_parsing(std::string message);
  static ModelError transport(std::string message);
  static ModelError real_model_request_blocked(std::string url);
  static ModelError provider_status(std::uint16_t status, bool retryable, base::Json body);
  static ModelError retry_exhausted(std::uint32_t attempts, ModelError source);
  static ModelError cancelled(std::string reason);
  static ModelError unsupported_response(std::string message);

  Kind kind() const { return kind_; }
  // The message, the blocked url or the cancellation reason, by kind.
  const std::string& text() const { return text_; }
  const std::string& url() const { return text_; }
  const std::string& reason() const { return text_; }
  std::uint16_t status() const { return status_; }
  bool retryable() const { return retryable_; }
  const base::Json& body() const { return body_; }
  std::uint32_t attempts() const { return attempts_; }
  // The error retries gave up on; null for other kinds.
  const ModelError* source() const { return source_.get(); }

  std::string display() const;
  std::string public_message() const;

  bool operator==(const ModelError& other) const;

 private:
  explicit ModelError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  bool retryable_ = false;
  base::Json body_;
  std::uint32_t attempts_ = 0;
  std::shared_ptr<const ModelError> source_;
};

}  // namespace quorvantis::model
