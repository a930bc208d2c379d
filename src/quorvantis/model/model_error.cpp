#include "quorvantis/model/model_error.hpp"

#include <fmt/format.h>

namespace quorvantis::model {

ModelError ModelError::message_mapping(std::string message) {
  ModelError error(Kind::message_mapping);
  error.text_ = std::move(message);
  return error;
}

ModelError ModelError::response_parsing(std::string message) {
  ModelError error(Kind::response_parsing);
  error.text_ = std::move(message);
  return error;
}

ModelError ModelError::transport(std::string message) {
  ModelError error(Kind::transport);
  error.text_ = std::move(message);
  return error;
}

ModelError ModelError::real_model_request_blocked(std::string url) {
  ModelError error(Kind::real_model_request_blocked);
  error.text_ = std::move(url);
  return error;
}

ModelError ModelError::provider_status(std::uint16_t status, bool retryable, base::Json body) {
  ModelError error(Kind::provider_status);
  error.status_ = status;
  error.retryable_ = retryable;
  error.body_ = std::move(body);
  return error;
}

ModelError ModelError::retry_exhausted(std::uint32_t attempts, ModelError source) {
  ModelError error(Kind::retry_exhausted);
  error.attempts_ = attempts;
  error.source_ = std::make_shared<const ModelError>(std::move(source));
  return error;
}

ModelError ModelError::cancelled(std::string reason) {
  ModelError error(Kind::cancelled);
  error.text_ = std::move(reason);
  return error;
}

ModelError ModelError::unsupported_response(std::string message) {
  ModelError error(Kind::unsupported_response);
  error.text_ = std::move(message);
  return error;
}

std::string ModelError::display() const {
  switch (kind_) {
    case Kind::message_mapping: return fmt::format("message mapping failed: {}", text_);
    case Kind::response_parsing: return fmt::format("response parsing failed: {}", text_);
    case Kind::transport: return fmt::format("transport failed: {}", text_);
    case Kind::real_model_request_blocked: return fmt::format("real model request blocked for {}", text_);
    case Kind::provider_status: return fmt::format("provider status {}: {}", status_, body_.dump());
    case Kind::retry_exhausted:
      return fmt::format("retry attempts exhausted after {} attempts: {}", attempts_, source_->display());
    case Kind::cancelled: return fmt::format("model request cancelled: {}", text_);
    case Kind::unsupported_response: return fmt::format("unsupported provider response: {}", text_);
  }
  return {};
}

std::string ModelError::public_message() const {
  switch (kind_) {
    case Kind::message_mapping: return "model request could not be constructed";
    case Kind::response_parsing: return "provider response could not be parsed";
    case Kind::transport: return "model transport failed";
    case Kind::real_model_request_blocked: return "real model request blocked";
    case Kind::provider_status: return fmt::format("provider status {}", status_);
    case Kind::retry_exhausted:
      return fmt::format("retry attempts exhausted after {} attempts: {}", attempts_,
                         source_->public_message());
    case Kind::cancelled: return "model request cancelled";
    case Kind::unsupported_response: return "provider returned an unsupported response";
  }
  return {};
}

bool ModelError::operator==(const ModelError& other) const {
  if (kind_ != other.kind_ || text_ != other.text_ || status_ != other.status_ ||
      retryable_ != other.retryable_ || body_ != other.body_ || attempts_ != other.attempts_) {
    return false;
  }
  if (!source_ || !other.source_) return source_ == other.source_;
  return *source_ == *other.source_;
}

}  // namespace quorvantis::model
