#pragma once
// The interface every model is reached through, and the records describing one request.

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/model/event_stream.hpp"
#include "quorvantis/model/http_config.hpp"
#include "quorvantis/model/instructions.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/model_error.hpp"
#include "quorvantis/model/profile.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/stream_events.hpp"
#include "quorvantis/model/tool_definition.hpp"
#include "quorvantis/usage/usage.hpp"

namespace quorvantis::model {

// How structured output is requested.
enum class OutputMode { auto_, text, native_json_schema, native_json_object, tool, tool_or_text, prompted, image };
BOOST_DESCRIBE_ENUM(OutputMode, auto_, text, native_json_schema, native_json_object, tool, tool_or_text, prompted,
                    image)

}  // namespace quorvantis::model

template <>
struct quorvantis::base::EnumJson<quorvantis::model::OutputMode> {
  static constexpr std::array<std::string_view, 8> names{
      "auto", "text", "native_json_schema", "native_json_object", "tool", "tool_or_text", "prompted", "image",
  };
};

namespace quorvantis::model {

// The JSON name: "auto", "text", "native_json_schema", ...
std::string_view to_string(OutputMode mode);

// The parameters of one request; cloned freely, as the run phases merge and override them.
struct ModelRequestParameters {
  std::vector<ToolDefinition> tools;
  std::vector<NativeToolDefinition> native_tools;
  std::optional<base::Json> output_schema;
  std::optional<OutputMode> output_mode;
  std::vector<PreparedInstruction> instructions;
  std::optional<ThinkingSettings> thinking;
  std::optional<bool> allow_text_output;
  std::optional<bool> allow_image_output;
  HttpRequestOptions http;
  base::JsonObject extra_body{};
  base::JsonObject metadata{};

  bool operator==(const ModelRequestParameters&) const = default;

  static constexpr auto fields() {
    using base::field;
    using P = ModelRequestParameters;
    return std::make_tuple(field("tools", &P::tools).defaulted().skip_if_empty(),
                           field("native_tools", &P::native_tools).defaulted().skip_if_empty(),
                           field("output_schema", &P::output_schema), field("output_mode", &P::output_mode),
                           field("instructions", &P::instructions).defaulted().skip_if_empty(),
                           field("thinking", &P::thinking), field("allow_text_output", &P::allow_text_output),
                           field("allow_image_output", &P::allow_image_output), field("http", &P::http).defaulted(),
                           field("extra_body", &P::extra_body).defaulted().skip_if_empty(),
                           field("metadata", &P::metadata).defaulted().skip_if_empty());
  }
};

// Per-request context. Written as JSON for hosts, never read back; the token is not serialized.
struct ModelRequestContext {
  core::RunId run_id;
  core::ConversationId conversation_id;
  core::TraceContext trace_context;
  base::JsonObject llm_trace_metadata{};
  core::CancellationToken cancellation;

  ModelRequestContext(core::RunId run, core::ConversationId conversation);

  ModelRequestContext with_trace_context(core::TraceContext trace) &&;
  ModelRequestContext with_cancellation_token(core::CancellationToken token) &&;
  ModelRequestContext with_llm_trace_metadata(base::JsonObject metadata) &&;

  // {"run_id", "conversation_id", "trace_context" unless empty, "llm_trace_metadata" unless empty}.
  std::string to_json_text() const;
  base::Json to_json() const;
};

template <class T>
using ModelResult = std::expected<T, ModelError>;

template <class T>
using ModelTask = boost::asio::awaitable<ModelResult<T>>;

using ModelEvents = std::vector<ModelResponseStreamEvent>;

class ModelAdapter;

// A run-scoped session on a model, which may keep a connection alive across a run's requests.
class ModelRunSession {
 public:
  virtual ~ModelRunSession() = default;

  virtual ModelTask<ModelResponseEventStream> request_stream_incremental(std::vector<ModelMessage> messages,
                                                                         std::optional<ModelSettings> settings,
                                                                         ModelRequestParameters params,
                                                                         ModelRequestContext context) = 0;

  // Ends the session; the default keeps nothing to close.
  virtual boost::asio::awaitable<void> close();

  // The final response of a streamed request: the first final result the stream yields.
  virtual ModelTask<ModelResponse> request_stream_final(std::vector<ModelMessage> messages,
                                                        std::optional<ModelSettings> settings,
                                                        ModelRequestParameters params, ModelRequestContext context);
};

// Every model the agent talks to. Shared between runs and used from several tasks at once.
class ModelAdapter : public std::enable_shared_from_this<ModelAdapter> {
 public:
  virtual ~ModelAdapter() = default;

  virtual std::string model_name() const = 0;
  virtual std::optional<std::string> provider_name() const = 0;
  virtual ModelProfile profile() const = 0;
  virtual std::optional<ModelSettings> default_settings() const = 0;

  // Default: a session that forwards to this model.
  virtual std::unique_ptr<ModelRunSession> start_run_session() const;

  virtual ModelTask<ModelResponse> request(std::vector<ModelMessage> messages, std::optional<ModelSettings> settings,
                                           ModelRequestParameters params, ModelRequestContext context) const = 0;

  // Every event of a streamed request.
  virtual ModelTask<ModelEvents> request_stream(std::vector<ModelMessage> messages,
                                                std::optional<ModelSettings> settings, ModelRequestParameters params,
                                                ModelRequestContext context) const = 0;

  // Default: the first final result among the events of `request_stream`.
  virtual ModelTask<ModelResponse> request_stream_final(std::vector<ModelMessage> messages,
                                                        std::optional<ModelSettings> settings,
                                                        ModelRequestParameters params,
                                                        ModelRequestContext context) const;

  virtual ModelTask<ModelResponseEventStream> request_stream_incremental(std::vector<ModelMessage> messages,
                                                                         std::optional<ModelSettings> settings,
                                                                         ModelRequestParameters params,
                                                                         ModelRequestContext context) const = 0;

  // Default: every counter zero.
  virtual ModelTask<usage::Usage> count_tokens(const std::vector<ModelMessage>& messages,
                                               const std::optional<ModelSettings>& settings,
                                               const ModelRequestParameters& params) const;
};

// The session of a model that keeps no session state: forwards to its model. Holds the model
// alive when it is shared-owned; otherwise it borrows it and must not outlive it.
class DefaultModelRunSession final : public ModelRunSession {
 public:
  explicit DefaultModelRunSession(const ModelAdapter& model);

  ModelTask<ModelResponseEventStream> request_stream_incremental(std::vector<ModelMessage> messages,
                                                                 std::optional<ModelSettings> settings,
                                                                 ModelRequestParameters params,
                                                                 ModelRequestContext context) override;
  ModelTask<ModelResponse> request_stream_final(std::vector<ModelMessage> messages,
                                                std::optional<ModelSettings> settings, ModelRequestParameters params,
                                                ModelRequestContext context) override;

  const ModelAdapter& model() const { return *model_; }

 private:
  std::shared_ptr<const ModelAdapter> model_;
};

// The response of the first final-result event, or the unsupported-response error.
ModelResult<ModelResponse> first_final_result(ModelEvents events);

}  // namespace quorvantis::model

QUORVANTIS_DECLARE_RECORD(quorvantis::model::ModelRequestParameters);
