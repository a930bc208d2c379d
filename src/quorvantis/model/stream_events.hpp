#pragma once
// The events of a streamed model reply: parts opened, grown by deltas and closed, producer
// diagnostics, and the final complete response.

#include <cstddef>
#include <string>
#include <string_view>
#include <optional>
#include <tuple>
#include <variant>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::model {

struct TextDelta {
  static constexpr std::string_view kKind = "text";
  std::string text{};
  bool operator==(const TextDelta&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("text", &TextDelta::text)); }
};

struct ThinkingDelta {
  static constexpr std::string_view kKind = "thinking";
  std::string text{};
  bool operator==(const ThinkingDelta&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("text", &ThinkingDelta::text)); }
};

struct ToolCallNameDelta {
  static constexpr std::string_view kKind = "tool_call_name";
  std::string name{};
  bool operator==(const ToolCallNameDelta&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("name", &ToolCallNameDelta::name));
  }
};

// A piece of the arguments' JSON text.
struct ToolCallArgumentsDelta {
  static constexpr std::string_view kKind = "tool_call_arguments";
  std::string arguments_delta{};
  bool operator==(const ToolCallArgumentsDelta&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("arguments_delta", &ToolCallArgumentsDelta::arguments_delta));
  }
};

struct NativePayloadDelta {
  static constexpr std::string_view kKind = "native_payload";
  base::Json payload{};
  bool operator==(const NativePayloadDelta&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("payload", &NativePayloadDelta::payload));
  }
};

struct FileMetadataDelta {
  static constexpr std::string_view kKind = "file_metadata";
  base::Json payload{};
  bool operator==(const FileMetadataDelta&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("payload", &FileMetadataDelta::payload));
  }
};

using StreamDelta = std::variant<TextDelta, ThinkingDelta, ToolCallNameDelta, ToolCallArgumentsDelta,
                                 NativePayloadDelta, FileMetadataDelta>;

struct PartStart {
  static constexpr std::string_view kKind = "part_start";
  std::size_t index = 0;
  std::string part_kind{};
  bool operator==(const PartStart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("index", &PartStart::index), field("part_kind", &PartStart::part_kind));
  }
};

struct PartEnd {
  static constexpr std::string_view kKind = "part_end";
  std::size_t index = 0;
  std::optional<std::string> part_kind{};
  bool operator==(const PartEnd&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("index", &PartEnd::index), field("part_kind", &PartEnd::part_kind));
  }
};

// An increment of one part; in JSON the delta's keys sit beside the index.
struct PartDelta {
  static constexpr std::string_view kKind = "part_delta";
  std::size_t index = 0;
  StreamDelta delta{};

  static PartDelta text(std::size_t index, std::string text);
  // The delta's text, or its payload written as compact JSON.
  std::string as_text() const;

  bool operator==(const PartDelta&) const = default;
};

// A report from the producer about the request, such as the transport it chose.
struct StreamDiagnostic {
  static constexpr std::string_view kKind = "diagnostic";
  std::string kind{};
  base::Json payload{};
  base::JsonObject metadata{};
  bool operator==(const StreamDiagnostic&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("kind", &StreamDiagnostic::kind),
                           field("payload", &StreamDiagnostic::payload).defaulted(),
                           field("metadata", &StreamDiagnostic::metadata).defaulted().skip_if_empty());
  }
};

// The final event holds the complete response itself.
using ModelResponseStreamEvent = std::variant<PartStart, PartDelta, PartEnd, StreamDiagnostic, ModelResponse>;

}  // namespace quorvantis::model

namespace quorvantis::base {

template <>
struct VariantTag<model::StreamDelta> {
  static constexpr std::string_view key = "delta_kind";
};

// The delta is flattened into the event, the final response's fields sit beside the event's
// tag, and a diagnostic is nested under "diagnostic" so that its own "kind" doesn't collide
// with the event's tag.
template <>
struct Codec<model::ModelResponseStreamEvent> {
  static void write(Writer& writer, const model::ModelResponseStreamEvent& event);
  static Decoded<model::ModelResponseStreamEvent> read(const Json& value);
};


}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::model::TextDelta);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ThinkingDelta);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolCallNameDelta);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::ToolCallArgumentsDelta);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::NativePayloadDelta);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::FileMetadataDelta);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::PartStart);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::PartEnd);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::StreamDiagnostic);
QUORVANTIS_DECLARE_RECORD(quorvantis::model::StreamDelta);
