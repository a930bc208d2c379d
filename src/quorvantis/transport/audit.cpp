#include "quorvantis/transport/audit.hpp"

#include <chrono>
#include <limits>

#include "quorvantis/base/ascii.hpp"

namespace quorvantis::transport {

namespace {

std::set<std::string, std::less<>> lowercased(const std::set<std::string>& names) {
  std::set<std::string, std::less<>> out;
  for (const auto& name : names) out.insert(base::ascii_lowercase(name));
  return out;
}

std::optional<std::uint64_t> whole_millis(const std::optional<std::chrono::nanoseconds>& timeout) {
  if (!timeout || timeout->count() < 0) return std::nullopt;
  return static_cast<std::uint64_t>(timeout->count()) / 1'000'000u;
}

}  // namespace

ProviderRequestAuditPolicy::ProviderRequestAuditPolicy(base::Json replacement,
                                                       const std::set<std::string>& redacted_headers,
                                                       const std::set<std::string>& redacted_keys,
                                                       AuditCaptureMode header_mode, AuditCaptureMode body_mode)
    : replacement_(std::move(replacement)),
      redacted_headers_(lowercased(redacted_headers)),
      redacted_keys_(lowercased(redacted_keys)),
      header_mode_(header_mode),
      body_mode_(body_mode) {}

void ProviderRequestAuditCapture::record(std::string_view provider, std::string_view model, bool streamed,
                                         const types::HttpRequest& request) const {
  ProviderRequestAuditRecord record;
  record.provider = provider;
  record.model = model;
  record.streamed = streamed;
  record.url = request.url;
  switch (policy.header_mode()) {
    case AuditCaptureMode::none:
      break;
    case AuditCaptureMode::redacted:
      record.headers = audit::capture_headers(request.headers, policy);
      break;
    case AuditCaptureMode::full:
      record.headers = request.headers;
      break;
  }
  record.body = audit::capture_body(request.body, policy);
  record.timeout_ms = whole_millis(request.timeout);
  record.metadata = request.metadata;
  recorder->record_request(std::move(record));
}

namespace audit {

std::map<std::string, std::string> capture_headers(const std::map<std::string, std::string>& headers,
                                                   const ProviderRequestAuditPolicy& policy) {
  std::map<std::string, std::string> out;
  std::optional<std::string> replacement_text;
  for (const auto& [name, value] : headers) {
    if (policy.redacted_headers().contains(base::ascii_lowercase(name))) {
      if (!replacement_text) replacement_text = policy.replacement().dump();
      out.emplace(name, *replacement_text);
    } else {
      out.emplace(name, value);
    }
  }
  return out;
}

std::optional<base::Json> capture_body(const base::Json& body, const ProviderRequestAuditPolicy& policy) {
  switch (policy.body_mode()) {
    case AuditCaptureMode::none:
      return std::nullopt;
    case AuditCaptureMode::full:
      return body;
    case AuditCaptureMode::redacted:
      break;
  }
  base::Json copy = body;
  redact_json_value(copy, policy);
  return copy;
}

void redact_json_value(base::Json& value, const ProviderRequestAuditPolicy& policy) {
  if (value.is_array()) {
    for (auto& element : value) redact_json_value(element, policy);
  } else if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (policy.redacted_keys().contains(base::ascii_lowercase(key))) {
        member = policy.replacement();
      } else {
        redact_json_value(member, policy);
      }
    }
  }
}

}  // namespace audit

}  // namespace quorvantis::transport
