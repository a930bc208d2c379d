#include "quorvantis/core/protocol.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <fmt/format.h>

namespace quorvantis::core {

namespace {
constexpr std::string_view kSchemaKey = "schema";
constexpr std::string_view kVersionKey = "version";
constexpr std::string_view kPayloadKey = "payload";
}  // namespace

VersionedRecordError VersionedRecordError::invalid_json(std::string error) {
  VersionedRecordError e;
  e.kind_ = Kind::InvalidJson;
  e.error_ = std::move(error);
  return e;
}

VersionedRecordError VersionedRecordError::bare_v0_unsupported(std::string_view schema) {
  VersionedRecordError e;
  e.kind_ = Kind::BareV0Unsupported;
  e.schema_ = schema;
  return e;
}

VersionedRecordError VersionedRecordError::schema_mismatch(std::string_view expected, std::string received) {
  VersionedRecordError e;
  e.kind_ = Kind::SchemaMismatch;
  e.schema_ = expected;
  e.received_schema_ = std::move(received);
  return e;
}

VersionedRecordError VersionedRecordError::unsupported_version(std::string_view schema, std::uint32_t supported,
                                                               std::uint32_t received) {
  VersionedRecordError e;
  e.kind_ = Kind::UnsupportedVersion;
  e.schema_ = schema;
  e.supported_ = supported;
  e.received_ = received;
  return e;
}

std::string VersionedRecordError::display() const {
  switch (kind_) {
    case Kind::InvalidJson:
      return fmt::format("invalid durable JSON: {}", error_);
    case Kind::BareV0Unsupported:
      return fmt::format("bare v0 JSON is not supported for durable schema {}", schema_);
    case Kind::SchemaMismatch:
      return fmt::format("expected durable schema {}, received {}", schema_, received_schema_);
    case Kind::UnsupportedVersion:
      return fmt::format("unsupported {} version {}; supported version is {}", schema_, received_, supported_);
  }
  return {};
}

namespace detail {

void begin_envelope(base::Writer& w, std::string_view schema, std::uint32_t version) {
  w.begin_object();
  w.key(kSchemaKey);
  w.value(schema);
  w.key(kVersionKey);
  w.value(version);
  w.key(kPayloadKey);
}

std::expected<VersionedEnvelope<base::Json>, VersionedRecordError> read_envelope(std::string_view text,
                                                                                 base::Json& bare,
                                                                                 bool& is_envelope,
                                                                                 bool last_key_wins) {
  auto parsed = last_key_wins ? base::parse_json_last_key_wins(text) : base::parse_json(text);
  if (!parsed) return std::unexpected(VersionedRecordError::invalid_json(std::move(parsed.error().message)));
  // Only a non-empty object with both a schema and a version key is an envelope.
  is_envelope = parsed->is_object() && parsed->contains(kSchemaKey) && parsed->contains(kVersionKey);
  if (!is_envelope) {
    bare = std::move(*parsed);
    return VersionedEnvelope<base::Json>{};
  }
  // The payload is moved out, not copied: the envelope is read with a null in its place.
  base::Json payload;
  auto& object = parsed->get_ref<base::Json::object_t&>();
  if (const auto found = object.find(kPayloadKey); found != object.end()) payload.swap(found->second);
  auto envelope = base::from_json<VersionedEnvelope<base::Json>>(*parsed);
  if (!envelope) return std::unexpected(VersionedRecordError::invalid_json(std::move(envelope.error().message)));
  envelope->payload = std::move(payload);
  return std::move(*envelope);
}

}  // namespace detail

ProtocolError ProtocolError::name_mismatch(std::string expected, std::string received) {
  ProtocolError e;
  e.kind_ = Kind::NameMismatch;
  e.expected_ = std::move(expected);
  e.received_ = std::move(received);
  return e;
}

ProtocolError ProtocolError::unsupported_major(std::string name, std::uint32_t supported, std::uint32_t received) {
  ProtocolError e;
  e.kind_ = Kind::UnsupportedMajor;
  e.received_ = std::move(name);
  e.supported_ = supported;
  e.received_major_ = received;
  return e;
}

std::string ProtocolError::display() const {
  switch (kind_) {
    case Kind::NameMismatch:
      return fmt::format("expected protocol {}, received {}", expected_, received_);
    case Kind::UnsupportedMajor:
      return fmt::format("unsupported {} major {}; supported major is {}", received_, received_major_, supported_);
  }
  return {};
}

std::expected<void, ProtocolError> ProtocolIdentity::validate(std::string_view expected_name,
                                                              std::uint32_t supported_major) const {
  if (name != expected_name) return std::unexpected(ProtocolError::name_mismatch(std::string(expected_name), name));
  if (major != supported_major) return std::unexpected(ProtocolError::unsupported_major(name, supported_major, major));
  return {};
}

}  // namespace quorvantis::core

QUORVANTIS_DEFINE_RECORD(quorvantis::core::ProtocolIdentity);
