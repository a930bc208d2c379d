#include "quorvantis/model/stream_events.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <array>
#include <type_traits>
#include <utility>

namespace quorvantis::model {

PartDelta PartDelta::text(std::size_t index, std::string text) {
  return PartDelta{.index = index, .delta = TextDelta{std::move(text)}};
}

std::string PartDelta::as_text() const {
  struct Visitor {
    std::string operator()(const TextDelta& d) const { return d.text; }
    std::string operator()(const ThinkingDelta& d) const { return d.text; }
    std::string operator()(const ToolCallNameDelta& d) const { return d.name; }
    std::string operator()(const ToolCallArgumentsDelta& d) const { return d.arguments_delta; }
    std::string operator()(const NativePayloadDelta& d) const { return base::dump_json(d.payload); }
    std::string operator()(const FileMetadataDelta& d) const { return base::dump_json(d.payload); }
  };
  return std::visit(Visitor{}, delta);
}

}  // namespace quorvantis::model

namespace quorvantis::base {

namespace {

using model::ModelResponse;
using model::ModelResponseStreamEvent;
using model::PartDelta;
using model::PartEnd;
using model::PartStart;
using model::StreamDelta;
using model::StreamDiagnostic;

constexpr std::string_view kEventTag = "kind";
constexpr std::string_view kFinalResultKind = "final_result";
constexpr std::string_view kDiagnosticKey = "diagnostic";
constexpr std::array<std::string_view, 5> kEventKinds = {PartStart::kKind, PartDelta::kKind, PartEnd::kKind,
                                                         StreamDiagnostic::kKind, kFinalResultKind};

// The event-level members read around the flattened delta and the nested diagnostic.
struct DeltaIndex {
  std::size_t index = 0;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(field("index", &DeltaIndex::index)); }
};

struct DiagnosticMember {
  StreamDiagnostic diagnostic;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(field(kDiagnosticKey, &DiagnosticMember::diagnostic));
  }
};

// Read in place: moving a freshly read record into the variant trips a false
// maybe-uninitialized warning in g++ 12.
template <class T>
Decoded<ModelResponseStreamEvent> read_event(const Json& value) {
  ModelResponseStreamEvent event(std::in_place_type<T>);
  if (auto error = read_record_into(value, std::get<T>(event))) return std::unexpected(std::move(*error));
  return event;
}

}  // namespace

void Codec<ModelResponseStreamEvent>::write(Writer& writer, const ModelResponseStreamEvent& event) {
  struct Visitor {
    Writer& w;
    void operator()(const PartStart& start) const {
      w.value(PartStart::kKind);
      Codec<PartStart>::write_members(w, start);
    }
    void operator()(const PartDelta& delta) const {
      w.value(PartDelta::kKind);
      w.key("index");
      w.value(delta.index);
      std::visit(
          [&](const auto& d) {
            w.key(VariantTag<StreamDelta>::key);
            w.value(std::remove_cvref_t<decltype(d)>::kKind);
            Codec<std::remove_cvref_t<decltype(d)>>::write_members(w, d);
          },
          delta.delta);
    }
    void operator()(const PartEnd& end) const {
      w.value(PartEnd::kKind);
      Codec<PartEnd>::write_members(w, end);
    }
    void operator()(const StreamDiagnostic& diagnostic) const {
      w.value(StreamDiagnostic::kKind);
      w.key(kDiagnosticKey);
      Codec<StreamDiagnostic>::write(w, diagnostic);
    }
    void operator()(const ModelResponse& response) const {
      w.value(kFinalResultKind);
      Codec<ModelResponse>::write_members(w, response);
    }
  };
  writer.begin_object();
  writer.key(kEventTag);
  std::visit(Visitor{writer}, event);
  writer.end_object();
}

Decoded<ModelResponseStreamEvent> Codec<ModelResponseStreamEvent>::read(const Json& value) {
  if (!value.is_object()) return std::unexpected(decode_error::invalid_type(value, "internally tagged enum"));
  const auto tag = value.find(kEventTag);
  if (tag == value.end()) return std::unexpected(decode_error::missing_field(kEventTag));
  if (!tag->is_string()) return std::unexpected(decode_error::invalid_type(*tag, "variant identifier"));
  const auto& kind = tag->get_ref<const std::string&>();

  if (kind == PartStart::kKind) return read_event<PartStart>(value);
  if (kind == PartDelta::kKind) {
    auto index = read_record<DeltaIndex>(value);
    if (!index) return base::forward_error(std::move(index));
    auto delta = Codec<StreamDelta>::read(value);
    if (!delta) return base::forward_error(std::move(delta));
    return PartDelta{.index = index->index, .delta = std::move(*delta)};
  }
  if (kind == PartEnd::kKind) return read_event<PartEnd>(value);
  if (kind == StreamDiagnostic::kKind) {
    auto member = read_record<DiagnosticMember>(value);
    if (!member) return base::forward_error(std::move(member));
    return std::move(member->diagnostic);
  }
  if (kind == kFinalResultKind) {
    auto response = Codec<ModelResponse>::read(value);
    if (!response) return base::forward_error(std::move(response));
    return std::move(*response);
  }
  return std::unexpected(decode_error::unknown_variant(kind, kEventKinds));
}


}  // namespace quorvantis::base

QUORVANTIS_DEFINE_RECORD(quorvantis::model::TextDelta);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ThinkingDelta);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolCallNameDelta);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolCallArgumentsDelta);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::NativePayloadDelta);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::FileMetadataDelta);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::PartStart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::PartEnd);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::StreamDiagnostic);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::StreamDelta);
