#include "quorvantis/model/stream_events.hpp"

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
    std::string operator()(const NativePayloadDelta& d) const { return d.payload.dump(); }
    std::string operator()(const FileMetadataDelta& d) const { return d.payload.dump(); }
  };
  return std::visit(Visitor{}, delta);
}

}  // namespace quorvantis::model
