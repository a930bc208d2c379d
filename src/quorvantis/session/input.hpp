#pragma once
// The input a durable run was started with: a list of input parts, written inside the run record
// and hashed (as its exact compact text) into background-subagent input digests.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::session {

struct FileRef {
  std::string uri{};
  std::optional<std::string> media_type{};
  std::optional<std::string> name{};
  bool operator==(const FileRef&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("uri", &FileRef::uri), field("media_type", &FileRef::media_type),
                           field("name", &FileRef::name));
  }
};

struct BinaryRef {
  std::string uri{};
  std::optional<std::string> media_type{};
  std::optional<std::uint64_t> bytes{};
  bool operator==(const BinaryRef&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("uri", &BinaryRef::uri), field("media_type", &BinaryRef::media_type),
                           field("bytes", &BinaryRef::bytes));
  }
};

namespace input {

// Shared field spellings: the same name has the same rule in every kind.
template <class T>
constexpr auto metadata_field() {
  return base::field("metadata", &T::metadata).defaulted().skip_if_empty();
}

struct CachePoint {
  static constexpr std::string_view kKind = "cache_point";
  std::optional<model::CachePointTtl> ttl{};
  base::JsonObject metadata{};
  friend bool operator==(const CachePoint& a, const CachePoint& b) {
    return a.ttl == b.ttl && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("ttl", &CachePoint::ttl), metadata_field<CachePoint>()); }
};

struct Text {
  static constexpr std::string_view kKind = "text";
  std::string text{};
  base::JsonObject metadata{};
  friend bool operator==(const Text& a, const Text& b) {
    return a.text == b.text && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("text", &Text::text), metadata_field<Text>()); }
};

struct ImageUrl {
  static constexpr std::string_view kKind = "image_url";
  std::string url{};
  base::JsonObject metadata{};
  friend bool operator==(const ImageUrl& a, const ImageUrl& b) {
    return a.url == b.url && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("url", &ImageUrl::url), metadata_field<ImageUrl>()); }
};

struct FileUrl {
  static constexpr std::string_view kKind = "file_url";
  std::string url{};
  std::string media_type{};
  base::JsonObject metadata{};
  friend bool operator==(const FileUrl& a, const FileUrl& b) {
    return a.url == b.url && a.media_type == b.media_type && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("url", &FileUrl::url), field("media_type", &FileUrl::media_type),
                           metadata_field<FileUrl>());
  }
};

struct InlineBinary {
  static constexpr std::string_view kKind = "inline_binary";
  // Written as an array of byte values.
  std::vector<std::uint8_t> data{};
  std::string media_type{};
  base::JsonObject metadata{};
  friend bool operator==(const InlineBinary& a, const InlineBinary& b) {
    return a.data == b.data && a.media_type == b.media_type && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("data", &InlineBinary::data), field("media_type", &InlineBinary::media_type),
                           metadata_field<InlineBinary>());
  }
};

struct ResourceRef {
  static constexpr std::string_view kKind = "resource_ref";
  std::string uri{};
  std::string media_type{};
  std::string resource_type{};
  base::JsonObject resource_metadata{};
  base::JsonObject metadata{};
  friend bool operator==(const ResourceRef& a, const ResourceRef& b) {
    return a.uri == b.uri && a.media_type == b.media_type && a.resource_type == b.resource_type &&
           base::exact_equal(a.resource_metadata, b.resource_metadata) && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ResourceRef;
    return std::make_tuple(field("uri", &R::uri), field("media_type", &R::media_type),
                           field("resource_type", &R::resource_type),
                           field("resource_metadata", &R::resource_metadata).defaulted().skip_if_empty(),
                           metadata_field<R>());
  }
};

struct DataUrl {
  static constexpr std::string_view kKind = "data_url";
  std::string data_url{};
  std::string media_type{};
  base::JsonObject metadata{};
  friend bool operator==(const DataUrl& a, const DataUrl& b) {
    return a.data_url == b.data_url && a.media_type == b.media_type && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("data_url", &DataUrl::data_url), field("media_type", &DataUrl::media_type),
                           metadata_field<DataUrl>());
  }
};

struct Url {
  static constexpr std::string_view kKind = "url";
  std::string url{};
  base::JsonObject metadata{};
  friend bool operator==(const Url& a, const Url& b) {
    return a.url == b.url && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("url", &Url::url), metadata_field<Url>()); }
};

struct File {
  static constexpr std::string_view kKind = "file";
  FileRef file{};
  base::JsonObject metadata{};
  friend bool operator==(const File& a, const File& b) {
    return a.file == b.file && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("file", &File::file), metadata_field<File>()); }
};

struct Binary {
  static constexpr std::string_view kKind = "binary";
  BinaryRef binary{};
  base::JsonObject metadata{};
  friend bool operator==(const Binary& a, const Binary& b) {
    return a.binary == b.binary && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("binary", &Binary::binary), metadata_field<Binary>());
  }
};

struct Mode {
  static constexpr std::string_view kKind = "mode";
  std::string mode{};
  base::Json config{};
  base::JsonObject metadata{};
  friend bool operator==(const Mode& a, const Mode& b) {
    return a.mode == b.mode && base::exact_equal(a.config, b.config) && base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("mode", &Mode::mode), field("config", &Mode::config).defaulted().skip_if_default(),
                           metadata_field<Mode>());
  }
};

struct Command {
  static constexpr std::string_view kKind = "command";
  std::string command{};
  std::vector<std::string> args{};
  base::Json payload{};
  base::JsonObject metadata{};
  friend bool operator==(const Command& a, const Command& b) {
    return a.command == b.command && a.args == b.args && base::exact_equal(a.payload, b.payload) &&
           base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = Command;
    return std::make_tuple(field("command", &C::command), field("args", &C::args).defaulted().skip_if_empty(),
                           field("payload", &C::payload).defaulted().skip_if_default(), metadata_field<C>());
  }
};

}  // namespace input

using InputPart = std::variant<input::CachePoint, input::Text, input::ImageUrl, input::FileUrl, input::InlineBinary,
                               input::ResourceRef, input::DataUrl, input::Url, input::File, input::Binary,
                               input::Mode, input::Command>;

// The input part a run keeps for one of its content parts, with empty metadata; a binary part is
// kept inline, a resource's metadata becomes the part's resource metadata.
InputPart input_part_from_content(model::ContentPart part);

}  // namespace quorvantis::session

namespace quorvantis::base {

template <>
struct VariantTag<session::InputPart> {
  static constexpr std::string_view key = "kind";
  static constexpr std::string_view name = "InputPart";
};

}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::session::InputPart);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::FileRef);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::BinaryRef);
