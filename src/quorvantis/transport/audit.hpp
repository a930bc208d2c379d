#pragma once
// An optional record of every request a protocol client sends, made before it is sent, with the
// values the application must not keep (credentials, sensitive body members) replaced.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/http_request.hpp"

namespace quorvantis::transport {

enum class AuditCaptureMode : std::uint8_t { none, redacted, full };

// What a record keeps. Names are matched ignoring ASCII case: the sets are lower-cased when the
// policy is made, so a policy listing "Authorization" redacts every spelling of it.
class ProviderRequestAuditPolicy {
 public:
  ProviderRequestAuditPolicy(base::Json replacement, const std::set<std::string>& redacted_headers,
                             const std::set<std::string>& redacted_keys, AuditCaptureMode header_mode,
                             AuditCaptureMode body_mode);

  const base::Json& replacement() const { return replacement_; }
  const std::set<std::string, std::less<>>& redacted_headers() const { return redacted_headers_; }
  const std::set<std::string, std::less<>>& redacted_keys() const { return redacted_keys_; }
  AuditCaptureMode header_mode() const { return header_mode_; }
  AuditCaptureMode body_mode() const { return body_mode_; }

 private:
  base::Json replacement_;
  std::set<std::string, std::less<>> redacted_headers_;
  std::set<std::string, std::less<>> redacted_keys_;
  AuditCaptureMode header_mode_;
  AuditCaptureMode body_mode_;
};

struct ProviderRequestAuditRecord {
  std::string provider;
  std::string model;
  bool streamed = false;
  std::string url;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<base::Json> body;
  std::optional<std::uint64_t> timeout_ms;
  base::Json metadata = base::Json::object();
};

// Supplied by the application; called on the sending task, possibly from several at once.
class ProviderRequestAuditRecorder {
 public:
  virtual ~ProviderRequestAuditRecorder() = default;
  virtual void record_request(ProviderRequestAuditRecord record) = 0;
};

struct ProviderRequestAuditCapture {
  std::shared_ptr<ProviderRequestAuditRecorder> recorder;
  ProviderRequestAuditPolicy policy;

  // Copies the request's facts through the policy and hands them to the recorder; the request
  // itself is never changed.
  void record(std::string_view provider, std::string_view model, bool streamed,
              const types::HttpRequest& request) const;
};

namespace audit {

// Every header; a listed one keeps its name and gets the replacement's compact JSON text as value.
std::map<std::string, std::string> capture_headers(const std::map<std::string, std::string>& headers,
                                                   const ProviderRequestAuditPolicy& policy);
std::optional<base::Json> capture_body(const base::Json& body, const ProviderRequestAuditPolicy& policy);
// Replaces the value of every listed member at any depth, whole, without looking inside it.
void redact_json_value(base::Json& value, const ProviderRequestAuditPolicy& policy);

}  // namespace audit

}  // namespace quorvantis::transport
