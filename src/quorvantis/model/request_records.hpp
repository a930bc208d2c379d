#pragma once
// The records describing one model request: its parameters, its context, and the call value every
// model operation takes. Free of the async machinery, for code that builds or reads requests.

#include <boost/describe/enum.hpp>

#include <array>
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
#include "quorvantis/model/http_config.hpp"
#include "quorvantis/model/instructions.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/model/tool_definition.hpp"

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
  // Shared between copies: the run phases clone the parameters per request without copying the
  // catalog, and a change (filtering, schema transforms) copies it first.
  base::SharedList<ToolDefinition> tools;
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

  template <class = void>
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

// One request to a model, as every model operation takes it. The history and the parameters are
// shared and immutable, so handing a call on (to a session, a wrapper, a retry) copies neither;
// `params` is never null. The history shares its store with the run's own: a model that keeps a
// call's messages keeps a handle on that store, which the run still extends in place.
struct ModelCall {
  MessageHistory messages;
  std::optional<ModelSettings> settings;
  std::shared_ptr<const ModelRequestParameters> params;
  ModelRequestContext context;

  ModelCall(MessageHistory messages, std::optional<ModelSettings> settings,
            std::shared_ptr<const ModelRequestParameters> params, ModelRequestContext context);
  // Takes the history and the parameters over into shared values.
  ModelCall(MessageList messages, std::optional<ModelSettings> settings, ModelRequestParameters params,
            ModelRequestContext context);

  std::span<const ModelMessage> history() const { return messages.get(); }
  const ModelRequestParameters& parameters() const { return *params; }
};

}  // namespace quorvantis::model

QUORVANTIS_DECLARE_RECORD(quorvantis::model::ModelRequestParameters);
