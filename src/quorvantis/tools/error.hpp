#pragma once
// How a tool call fails, and how every outcome becomes the one tool return the model sees. An
// error return carries, besides the error, guidance for the model and flags that tell the run
// whether a retry makes sense.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/response_parts.hpp"

namespace quorvantis::tools {

struct ToolResult;

class ToolError {
 public:
  enum class Kind : std::uint8_t {
    not_found,
    invalid_arguments,
    execution,
    user_error,
    timeout,
    cancelled,
    feedback,
    model_retry,
    approval_required,
    call_deferred,
  };

  static ToolError not_found(std::string tool_name);
  static ToolError invalid_arguments(std::string tool_name, std::string message);
  static ToolError execution(std::string tool_name, std::string message);
  static ToolError user_error(std::string tool_name, std::string message);
  static ToolError timeout(std::uint64_t timeout_ms, std::string tool_name);
  static ToolError cancelled(std::string tool_name, std::string message);
  static ToolError feedback(std::string tool_name, std::string message);
  static ToolError model_retry(std::string tool_name, std::string message);
  static ToolError approval_required(base::Json approval, std::string tool_name);
  static ToolError call_deferred(base::Json deferred, std::string tool_name);

  // Wraps the error with metadata kept from the model; an empty map wraps nothing.
  static ToolError with_private_metadata(ToolError error, base::JsonObject map);
  // The same error, which no call of the tool again can mend (the tool is written so that every call
  // fails the same way): the registry reports it without retrying.
  static ToolError without_retries(ToolError error);

  // The innermost error's kind and fields; wrappers are looked through.
  Kind kind() const { return kind_; }
  const std::string& tool_name() const { return tool_name_; }
  // The message of the kinds that carry one; empty otherwise.
  const std::string& message() const { return message_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  // The approval request or deferred-call record.
  const base::Json& payload() const { return payload_; }

  bool is_wrapper() const { return !wrappers_.empty(); }
  // The error one wrapper level down (itself when not a wrapper).
  ToolError unwrapped() const;
  // The wrappers' maps merged, the outer one winning a key both hold.
  base::JsonObject private_metadata() const;
  // True for `execution`, the kind the registry retries on its own.
  bool unexpected() const { return kind_ == Kind::execution; }
  // Whether the registry calls the tool again after this error, while its retries last.
  bool retried() const { return unexpected() && !without_retries_; }

  std::string display() const;
  bool operator==(const ToolError&) const = default;

 private:
  ToolError(Kind kind, std::string tool_name) : kind_(kind), tool_name_(std::move(tool_name)) {}

  Kind kind_;
  std::string tool_name_;
  std::string message_;
  std::uint64_t timeout_ms_ = 0;
  base::Json payload_;
  // Private-metadata wrappers, innermost first.
  std::vector<base::JsonObject> wrappers_;
  bool without_retries_ = false;
};

std::string_view tool_error_kind_name(ToolError::Kind kind);

// The innermost kind's text and the kind's machine-readable metadata.
std::pair<std::string_view, base::JsonObject> tool_error_metadata(const ToolError& error);

model::ToolReturnPart error_return(const model::ToolCallPart& call, const ToolError& error);
// An `execution` error also records the automatic retries made and the budget.
model::ToolReturnPart retry_error_return(const model::ToolCallPart& call, const ToolError& error,
                                         std::uint64_t tool_retry, std::uint64_t max_retries);
model::ToolReturnPart success_return(const model::ToolCallPart& call, ToolResult result);

}  // namespace quorvantis::tools
