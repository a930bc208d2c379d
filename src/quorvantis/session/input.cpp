#include "quorvantis/session/input.hpp"
#include "quorvantis/base/record_codec.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::session::InputPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::FileRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::BinaryRef);

namespace quorvantis::session {

InputPart input_part_from_content(model::ContentPart part) {
  struct Convert {
    InputPart operator()(model::CachePoint& p) const { return input::CachePoint{.ttl = p.ttl}; }
    InputPart operator()(model::TextContent& p) const { return input::Text{.text = std::move(p.text)}; }
    InputPart operator()(model::ImageUrl& p) const { return input::ImageUrl{.url = std::move(p.url)}; }
    InputPart operator()(model::FileUrl& p) const {
      return input::FileUrl{.url = std::move(p.url), .media_type = std::move(p.media_type)};
    }
    InputPart operator()(model::BinaryContent& p) const {
      return input::InlineBinary{.data = std::move(p.data), .media_type = std::move(p.media_type)};
    }
    InputPart operator()(model::ResourceRef& p) const {
      return input::ResourceRef{.uri = std::move(p.uri),
                                .media_type = std::move(p.media_type),
                                .resource_type = std::move(p.resource_type),
                                .resource_metadata = std::move(p.metadata)};
    }
    InputPart operator()(model::DataUrl& p) const {
      return input::DataUrl{.data_url = std::move(p.data_url), .media_type = std::move(p.media_type)};
    }
  };
  return std::visit(Convert{}, part);
}

}  // namespace quorvantis::session
