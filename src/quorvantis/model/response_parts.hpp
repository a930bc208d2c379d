#pragma once
// What a model answers: the parts of a response, tool calls with their arguments, tool returns
// and the provider facts needed to replay a part to the provider that produced it.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::model {

// The arguments of a tool call. Arguments the model produced as invalid JSON are kept, with the
// parser's message, instead of failing the whole reply.
class ToolArguments {
 public:
  struct Parsed {
    base::Json value{};
    bool operator==(const Parsed&) const = default;
  };
  struct RawJsonString {
    std::string text{};
    bool operator==(const RawJsonString&) const = default;
  };
  struct Invalid {
    std::string raw{};
    std::string error{};
    bool operator==(const Invalid&) const = default;
  };
  using Value = std::variant<Parsed, RawJsonString, Invalid>;

  // Parsed JSON null, what a call read without arguments holds.
  ToolArguments() : value_(Parsed{}) {}
  ToolArguments(Parsed v) : value_(std::move(v)) {}
  ToolArguments(RawJsonString v) : value_(std::move(v)) {}
  ToolArguments(Invalid v) : value_(std::move(v)) {}

  static ToolArguments parsed(base::Json value) { return Parsed{std::move(value)}; }
  static ToolArguments raw_json_string(std::string text) { return RawJsonString{std::move(text)}; }
  static ToolArguments invalid(std::string raw, std::string error) {
    return Invalid{std::move(raw), std::move(error)};
  }

  // A JSON string is parsed as JSON text (kept as Invalid when it doesn't parse); any other
  // value is taken as the parsed arguments.
  static ToolArguments from_provider_value(const base::Json& value);
  // Reads the replay form: the invalid-arguments marker object becomes Invalid, anything else
  // Parsed.
  static ToolArguments from_replay_value(const base::Json& value);

  // The value sent back to a provider as the call's arguments.
  base::Json replay_value() const;
  // The value handed to the tool; never fails, the tool registry judges it.
  base::Json execution_value() const;
  // The arguments as JSON text, for wire formats that carry them as a string.
  std::string wire_json_string() const;

  const Value& value() const { return value_; }
  bool operator==(const ToolArguments&) const = default;

 private:
  Value value_;
};

}  // namespace quorvantis::model

// Parsed arguments compare exactly (1 is not 1.0).
template <>
struct quorvantis::base::ExactEquality<quorvantis::model::ToolArguments> {
  static bool equal(const quorvantis::model::ToolArguments& a, const quorvantis::model::ToolArguments& b);
};

namespace quorvantis::model {

// Provider facts of one part. Empty when it has neither id nor provider name nor details.
struct ProviderPartInfo {
  std::optional<std::string> id{};
  std::optional<std::string> provider_name{};
  base::JsonObject details{};

  bool empty() const { return !id && !provider_name && details.empty(); }
  // Sets the id; the empty text leaves the info as it is.
  ProviderPartInfo with_id(std::string new_id) &&;

  bool operator==(const ProviderPartInfo&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("id", &ProviderPartInfo::id),
                           field("provider_name", &ProviderPartInfo::provider_name),
                           field("details", &ProviderPartInfo::details).defaulted().skip_if_empty());
  }
};

// Provider facts of a whole response.
struct ProviderInfo {
  std::string name{};
  std::optional<std::string> response_id{};
  base::JsonObject details{};

  bool operator==(const ProviderInfo&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("name", &ProviderInfo::name),
                           field("response_id", &ProviderInfo::response_id),
                           field("details", &ProviderInfo::details).defaulted().skip_if_empty());
  }
};

enum class FinishReason { stop, length, tool_calls, content_filter, unknown };
BOOST_DESCRIBE_ENUM(FinishReason, stop, length, tool_calls, content_filter, unknown)

// A model's call of a function tool.
struct ToolCallPart {
  static constexpr std::string_view kKind = "tool_call";
  std::string id{};
  std::string name{};
  ToolArguments arguments{};

  bool operator==(const ToolCallPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("id", &ToolCallPart::id), field("name", &ToolCallPart::name),
                           field("arguments", &ToolCallPart::arguments).defaulted());
  }
};

// The result of one tool call as returned to the model.
struct ToolReturnPart {
  static constexpr std::string_view kKind = "tool_return";
  std::string tool_call_id{};
  std::string name{};
  // Shared between copies of the part: a large result is handed along, never copied.
  base::SharedJson content{};
  bool is_error = false;
  base::JsonObject metadata{};
  std::optional<base::Json> app_value{};
  std::optional<base::Json> user_content{};
  base::JsonObject private_metadata{};

  // Replaces the metadata; everything else, private metadata included, is kept.
  ToolReturnPart with_metadata(base::JsonObject new_metadata) &&;

  bool operator==(const ToolReturnPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = ToolReturnPart;
    return std::make_tuple(field("tool_call_id", &P::tool_call_id), field("name", &P::name),
                           field("content", &P::content), field("is_error", &P::is_error).defaulted(),
                           field("metadata", &P::metadata).defaulted().skip_if_empty(),
                           field("app_value", &P::app_value), field("user_content", &P::user_content),
                           field("private_metadata", &P::private_metadata).defaulted().skip_if_empty());
  }
};

struct TextPart {
  static constexpr std::string_view kKind = "text";
  std::string text{};
  bool operator==(const TextPart&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("text", &TextPart::text)); }
};

struct ProviderTextPart {
  static constexpr std::string_view kKind = "provider_text";
  std::string text{};
  ProviderPartInfo provider{};
  bool operator==(const ProviderTextPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("text", &ProviderTextPart::text),
                           field("provider", &ProviderTextPart::provider).defaulted().skip_if_default());
  }
};

struct ThinkingPart {
  static constexpr std::string_view kKind = "thinking";
  std::string text{};
  std::optional<std::string> signature{};
  bool operator==(const ThinkingPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("text", &ThinkingPart::text),
                           field("signature", &ThinkingPart::signature));
  }
};

struct ProviderThinkingPart {
  static constexpr std::string_view kKind = "provider_thinking";
  std::string text{};
  std::optional<std::string> signature{};
  ProviderPartInfo provider{};
  bool operator==(const ProviderThinkingPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = ProviderThinkingPart;
    return std::make_tuple(field("text", &P::text), field("signature", &P::signature),
                           field("provider", &P::provider).defaulted().skip_if_default());
  }
};

struct ProviderToolCallPart {
  static constexpr std::string_view kKind = "provider_tool_call";
  ToolCallPart call{};
  ProviderPartInfo provider{};
  bool operator==(const ProviderToolCallPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("call", &ProviderToolCallPart::call),
                           field("provider", &ProviderToolCallPart::provider).defaulted().skip_if_default());
  }
};

struct NativeToolCallPart {
  static constexpr std::string_view kKind = "native_tool_call";
  std::string tool_type{};
  base::Json payload{};
  bool operator==(const NativeToolCallPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("tool_type", &NativeToolCallPart::tool_type),
                           field("payload", &NativeToolCallPart::payload));
  }
};

struct NativeToolReturnPart {
  static constexpr std::string_view kKind = "native_tool_return";
  std::string tool_type{};
  base::Json payload{};
  bool operator==(const NativeToolReturnPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("tool_type", &NativeToolReturnPart::tool_type),
                           field("payload", &NativeToolReturnPart::payload));
  }
};

struct FilePart {
  static constexpr std::string_view kKind = "file";
  std::string url{};
  std::string media_type{};
  bool operator==(const FilePart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("url", &FilePart::url), field("media_type", &FilePart::media_type));
  }
};

struct CompactionPart {
  static constexpr std::string_view kKind = "compaction";
  std::string summary{};
  bool operator==(const CompactionPart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("summary", &CompactionPart::summary));
  }
};

// A provider item kept only to be sent back to the same provider.
struct ProviderOpaquePart {
  static constexpr std::string_view kKind = "provider_opaque";
  std::string item_type{};
  base::Json payload{};
  ProviderPartInfo provider{};
  bool operator==(const ProviderOpaquePart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = ProviderOpaquePart;
    return std::make_tuple(field("item_type", &P::item_type), field("payload", &P::payload),
                           field("provider", &P::provider).defaulted().skip_if_default());
  }
};

using ModelResponsePart =
    std::variant<TextPart, ProviderTextPart, ThinkingPart, ProviderThinkingPart, ToolCallPart,
                 ProviderToolCallPart, NativeToolCallPart, NativeToolReturnPart, FilePart,
                 CompactionPart, ProviderOpaquePart>;

// The text of a text or provider-text part (thinking is not text); nothing for other parts.
const std::string* text_of(const ModelResponsePart& part);
// The call of a tool-call or provider-tool-call part; nothing for other parts.
const ToolCallPart* tool_call_of(const ModelResponsePart& part);

}  // namespace quorvantis::model

namespace quorvantis::base {

// Written as the replay value; read back from it.
template <>
struct Codec<model::ToolArguments> {
  static void write(Writer& writer, const model::ToolArguments& arguments);
  static Decoded<model::ToolArguments> read(const Json& value);
};


}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::model::ProviderPartInfo);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ProviderInfo);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolCallPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolReturnPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::TextPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ProviderTextPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ThinkingPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ProviderThinkingPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ProviderToolCallPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::NativeToolCallPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::NativeToolReturnPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::FilePart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::CompactionPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ProviderOpaquePart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ModelResponsePart);
