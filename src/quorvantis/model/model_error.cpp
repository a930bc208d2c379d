#include "quorvantis/model/model_error.hpp"

#include <fmt/format.h>

#include "quorvantis/base/writer.hpp"

namespace quorvantis::model {
namespace {

constexpr std::string_view kMessageMappingPublic = "model request could not be constructed";
constexpr std::string_view kResponseParsingPublic = "provider response could not be parsed";
constexpr std::string_view kTransportPublic = "model transport failed";
constexpr std::string_view kBlockedPublic = "real model request blocked";
constexpr std::string_view kCancelledPublic = "model request cancelled";
constexpr std::string_view kUnsupportedPublic = "provider returned an unsupported response";

}  // namespace

ModelError ModelError::message_mapping(std::string text) {
  return ModelError(Kind::message_mapping, std::move(text));
}

ModelError ModelError::response_parsing(std::string text) {
  return ModelError(Kind::response_parsing, std::move(text));
}

ModelError ModelError::transport(std::string text) { return ModelError(Kind::transport, std::move(text)); }

ModelError ModelError::real_model_request_blocked(std::string url) {
  return ModelError(Kind::real_model_request_blocked, std::move(url));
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
  return ModelError(Kind::cancelled, std::move(reason));
}

ModelError ModelError::unsupported_response(std::string text) {
  return ModelError(Kind::unsupported_response, std::move(text));
}

std::string ModelError::display() const {
  switch (kind_) {
    case Kind::message_mapping:
      return fmt::format("message mapping failed: {}", text_);
    case Kind::response_parsing:
      return fmt::format("response parsing failed: {}", text_);
    case Kind::transport:
      return fmt::format("transport failed: {}", text_);
    case Kind::real_model_request_blocked:
      return fmt::format("real model request blocked for {}", url_for_logs(text_));
    case Kind::provider_status:
      // The codec's writer replaces invalid UTF-8, so a bad body never fails the log line.
      return fmt::format("provider status {}: {}", status_, base::dump_json(body_));
    case Kind::retry_exhausted:
      return fmt::format("retry attempts exhausted after {} attempts: {}", attempts_, source_->display());
    case Kind::cancelled:
      return fmt::format("model request cancelled: {}", text_);
    case Kind::unsupported_response:
      return fmt::format("unsupported provider response: {}", text_);
  }
  return {};
}

std::string ModelError::public_message() const {
  switch (kind_) {
    case Kind::message_mapping:
      return std::string(kMessageMappingPublic);
    case Kind::response_parsing:
      return std::string(kResponseParsingPublic);
    case Kind::transport:
      return std::string(kTransportPublic);
    case Kind::real_model_request_blocked:
      return std::string(kBlockedPublic);
    case Kind::provider_status:
      return fmt::format("provider status {}", status_);
    case Kind::retry_exhausted:
      return fmt::format("retry attempts exhausted after {} attempts: {}", attempts_,
                         source_->public_message());
    case Kind::cancelled:
      return std::string(kCancelledPublic);
    case Kind::unsupported_response:
      return std::string(kUnsupportedPublic);
  }
  return {};
}

bool ModelError::operator==(const ModelError& other) const {
  if (kind_ != other.kind_ || text_ != other.text_ || status_ != other.status_ ||
      retryable_ != other.retryable_ || attempts_ != other.attempts_ || body_ != other.body_) {
    return false;
  }
  if (!source_ || !other.source_) return source_ == other.source_;
  return *source_ == *other.source_;
}

std::string_view url_for_logs(std::string_view url) { return url.substr(0, url.find_first_of("?#")); }

}  // namespace quorvantis::model
