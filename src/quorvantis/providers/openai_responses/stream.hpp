#pragma once
// The events of one streamed OpenAI Responses reply turned into stream records, and the final
// response completed from what streamed where the completed reply lacks it. Plain state owned by
// the one task that reads the stream.

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/stream_events.hpp"

namespace quorvantis::providers::openai_responses {

// A function call as it streams.
struct StreamedFunctionCall {
  std::string item_id;
  std::string call_id;
  std::string name;
  std::string arguments;
  std::optional<std::string> namespace_;
  std::optional<std::string> status;
  std::size_t index = 0;
  bool started = false;
  bool ended = false;
};

class OpenAiResponsesStreamParser {
 public:
  using Events = std::vector<model::ModelResponseStreamEvent>;

  // The records the event gives, in order; "response.failed" and "response.incomplete" fail.
  std::expected<Events, model::ModelError> push_event(const base::Json& event);

  // "response.completed" was handled; a stream ending before it is a failure.
  bool completed() const { return completed_; }

 private:
  static constexpr std::size_t kTextIndex = 0;
  static constexpr std::size_t kThinkingIndex = 1;
  static constexpr std::size_t kFirstCallIndex = 2;

  void end_text_part(Events& out);
  void end_reasoning_part(Events& out);
  void end_open_parts(Events& out);
  void push_text_delta(const base::Json& event, Events& out);
  void push_reasoning_delta(const base::Json& event, Events& out);
  void push_output_item(const base::Json& event, bool done, Events& out);
  void update_reasoning_from_item(const base::Json& item);
  StreamedFunctionCall& ensure_function_call_started(const std::string& key, const base::Json& item, Events& out);
  void update_function_call_from_item(StreamedFunctionCall& call, const base::Json& item, bool done, Events& out);
  void update_function_call_arguments(StreamedFunctionCall& call, const std::string& full, Events& out);
  void push_function_call_arguments_delta(const base::Json& event, Events& out);
  void push_function_call_arguments_done(const base::Json& event, Events& out);
  void push_custom_tool_call_input_delta(const base::Json& event);
  std::expected<model::ModelResponse, model::ModelError> complete(const base::Json& event, Events& out);
  void response_with_streamed_parts_fallback(model::ModelResponse& response) const;

  std::string text_;
  std::string reasoning_text_;
  std::optional<std::string> reasoning_item_id_;
  std::optional<std::string> reasoning_encrypted_content_;
  base::JsonObject reasoning_details_;
  std::map<std::string, StreamedFunctionCall> function_calls_;
  std::map<std::string, base::Json> opaque_items_;
  std::size_t next_tool_index_ = 0;
  bool text_open_ = false;
  bool reasoning_open_ = false;
  bool completed_ = false;
};

namespace stream {

// The item's key: event "item_id", else item "id", else item "call_id" (the first present, when a
// string), else "output-<n>" from the event's output index, else the fallback.
std::string response_item_key(const base::Json& event, const base::Json& item);
std::string function_call_item_key(const base::Json& event, const base::Json& item);

bool is_opaque_response_item_type(std::string_view type);

// The provider status of a failed reply, from an explicit status or the error code.
model::ModelError response_failed_error(const base::Json& event);
// "incomplete response returned, reason: " and the reason, or "unknown".
model::ModelError response_incomplete_error(const base::Json& event);

}  // namespace stream

namespace response_parts {

model::ModelResponsePart streamed_tool_call_part(const StreamedFunctionCall& call);

// Appends, in key order, the provider items whose id no part of the response carries.
void append_missing_opaque_items(model::ModelResponse& response, const std::map<std::string, base::Json>& items);

}  // namespace response_parts

}  // namespace quorvantis::providers::openai_responses
