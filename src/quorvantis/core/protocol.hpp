#pragma once
// The versioned envelope of durable records, and the protocol identity peers exchange on connect.
//
// A durable record type T opts in with
//   static constexpr std::string_view kSchema = schema::kCheckpoint;
//   static constexpr std::uint32_t kVersion = 1;
// and, where it differs from the standard rules, with
//   static constexpr bool kAcceptsBareV0 = false;     // bare JSON fails with BareV0Unsupported
//   static std::expected<T, VersionedRecordError> decode_version(std::uint32_t, const base::Json&);
//   static std::expected<T, VersionedRecordError> decode_bare_v0(const base::Json&);
//   static constexpr bool kRepeatedKeysLastWins = true;  // stored text: a repeated key keeps its last value
// The standard reading: the current version reads the payload as the record, other versions fail
// with UnsupportedVersion, and bare JSON reads as the current record.

#include <concepts>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::core {

// Schema names of the durable records.
namespace schema {
inline constexpr std::string_view kCheckpoint = "quorvantis.runtime.checkpoint";
inline constexpr std::string_view kStreamRecord = "quorvantis.runtime.stream_record";
inline constexpr std::string_view kResumableState = "quorvantis.context.resumable_state";
inline constexpr std::string_view kReplayEvent = "quorvantis.stream.replay_event";
inline constexpr std::string_view kReplaySnapshot = "quorvantis.stream.replay_snapshot";
inline constexpr std::string_view kSessionRecord = "quorvantis.session.session_record";
inline constexpr std::string_view kRunRecord = "quorvantis.session.run_record";
inline constexpr std::string_view kApprovalRecord = "quorvantis.session.approval_record";
inline constexpr std::string_view kDeferredToolRecord = "quorvantis.session.deferred_tool_record";
inline constexpr std::string_view kRunAdmissionLease = "quorvantis.session.run_admission_lease";
inline constexpr std::string_view kRunAdmissionReceipt = "quorvantis.session.run_admission_receipt";
inline constexpr std::string_view kDurableControlReceipt = "quorvantis.session.durable_control_receipt";
inline constexpr std::string_view kDurableHostEvent = "quorvantis.session.durable_host_event";
inline constexpr std::string_view kPendingHostEventPublication = "quorvantis.session.pending_host_event_publication";
inline constexpr std::string_view kStreamPublication = "quorvantis.session.stream_publication";
inline constexpr std::string_view kDurableRunControlIntent = "quorvantis.session.durable_run_control_intent";
inline constexpr std::string_view kHitlResumeClaim = "quorvantis.session.hitl_resume_claim";
inline constexpr std::string_view kBackgroundSubagentRecord = "quorvantis.session.background_subagent_record";
inline constexpr std::string_view kBackgroundSubagentArtifact = "quorvantis.session.background_subagent_artifact";
inline constexpr std::string_view kEnvironmentState = "quorvantis.environment.state";
}  // namespace schema

// How a schema treats JSON stored without an envelope.
enum class BareJson { read_as_current, own_reader, read_as_version_1, rejected, not_read };

struct DurableSchema {
  std::string_view name;
  std::uint32_t version;
  BareJson bare;
};

// Every durable schema with its current version.
inline constexpr DurableSchema kDurableSchemas[] = {
    {schema::kCheckpoint, 1, BareJson::read_as_current},
    {schema::kStreamRecord, 1, BareJson::read_as_current},
    {schema::kResumableState, 1, BareJson::read_as_current},
    {schema::kReplayEvent, 1, BareJson::read_as_current},
    {schema::kReplaySnapshot, 1, BareJson::own_reader},
    {schema::kSessionRecord, 2, BareJson::read_as_version_1},
    {schema::kRunRecord, 2, BareJson::read_as_version_1},
    {schema::kApprovalRecord, 1, BareJson::read_as_current},
    {schema::kDeferredToolRecord, 1, BareJson::read_as_current},
    {schema::kRunAdmissionLease, 1, BareJson::rejected},
    {schema::kRunAdmissionReceipt, 1, BareJson::rejected},
    {schema::kDurableControlReceipt, 1, BareJson::rejected},
    {schema::kDurableHostEvent, 1, BareJson::rejected},
    {schema::kPendingHostEventPublication, 1, BareJson::rejected},
    {schema::kStreamPublication, 1, BareJson::rejected},
    {schema::kDurableRunControlIntent, 1, BareJson::rejected},
    {schema::kHitlResumeClaim, 1, BareJson::rejected},
    {schema::kBackgroundSubagentRecord, 1, BareJson::rejected},
    {schema::kBackgroundSubagentArtifact, 1, BareJson::rejected},
    {schema::kEnvironmentState, 1, BareJson::not_read},
};

class VersionedRecordError {
 public:
  enum class Kind { InvalidJson, BareV0Unsupported, SchemaMismatch, UnsupportedVersion };

  static VersionedRecordError invalid_json(std::string error);
  static VersionedRecordError bare_v0_unsupported(std::string_view schema);
  static VersionedRecordError schema_mismatch(std::string_view expected, std::string received);
  static VersionedRecordError unsupported_version(std::string_view schema, std::uint32_t supported,
                                                  std::uint32_t received);

  Kind kind() const { return kind_; }
  // The JSON library's error (InvalidJson).
  const std::string& error() const { return error_; }

  std::string display() const;

  bool operator==(const VersionedRecordError&) const = default;

 private:
  Kind kind_ = Kind::InvalidJson;
  std::string error_;
  std::string schema_;
  std::string received_schema_;
  std::uint32_t supported_ = 0;
  std::uint32_t received_ = 0;
};

template <class T>
using VersionedDecoded = std::expected<T, VersionedRecordError>;

template <class T>
concept VersionedRecord = requires {
  { T::kSchema } -> std::convertible_to<std::string_view>;
  { T::kVersion } -> std::convertible_to<std::uint32_t>;
};

// {"schema": ..., "version": N, "payload": ...}, in this order.
template <class Payload>
struct VersionedEnvelope {
  std::string schema;
  std::uint32_t version = 0;
  Payload payload;

  bool operator==(const VersionedEnvelope&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("schema", &VersionedEnvelope::schema), field("version", &VersionedEnvelope::version),
                           field("payload", &VersionedEnvelope::payload));
  }
};

// Reads a payload as the current record; a read failure is InvalidJson.
template <VersionedRecord T>
VersionedDecoded<T> decode_payload(const base::Json& payload) {
  auto record = base::from_json<T>(payload);
  if (!record) return std::unexpected(VersionedRecordError::invalid_json(std::move(record.error().message)));
  return std::move(*record);
}

// The standard version rule: the current version reads as the record, others are unsupported.
template <VersionedRecord T>
VersionedDecoded<T> decode_current_version(std::uint32_t version, const base::Json& payload) {
  if (version != T::kVersion) {
    return std::unexpected(VersionedRecordError::unsupported_version(T::kSchema, T::kVersion, version));
  }
  return decode_payload<T>(payload);
}

template <VersionedRecord T>
VersionedDecoded<T> decode_version(std::uint32_t version, const base::Json& payload) {
  if constexpr (requires { T::decode_version(version, payload); }) {
    return T::decode_version(version, payload);
  } else {
    return decode_current_version<T>(version, payload);
  }
}

template <VersionedRecord T>
VersionedDecoded<T> decode_bare_v0(const base::Json& value) {
  if constexpr (requires { T::decode_bare_v0(value); }) {
    return T::decode_bare_v0(value);
  } else if constexpr (requires { T::kAcceptsBareV0; }) {
    if constexpr (!T::kAcceptsBareV0) {
      return std::unexpected(VersionedRecordError::bare_v0_unsupported(T::kSchema));
    } else {
      return decode_payload<T>(value);
    }
  } else {
    return decode_payload<T>(value);
  }
}

namespace detail {
// Opens the envelope text up to the payload: {"schema":"...","version":N,"payload":
void begin_envelope(base::Writer& w, std::string_view schema, std::uint32_t version);

// Parses the text; gives the envelope when the value is one, or the bare value in `bare`.
std::expected<VersionedEnvelope<base::Json>, VersionedRecordError> read_envelope(std::string_view text,
                                                                                 base::Json& bare,
                                                                                 bool& is_envelope,
                                                                                 bool last_key_wins = false);

template <class T>
constexpr bool repeated_keys_last_win() {
  if constexpr (requires { T::kRepeatedKeysLastWins; }) {
    return T::kRepeatedKeysLastWins;
  } else {
    return false;
  }
}
}  // namespace detail

// The record inside its envelope, as compact JSON text.
template <VersionedRecord T>
std::string to_versioned_json(const T& record) {
  base::Writer w;
  detail::begin_envelope(w, T::kSchema, T::kVersion);
  base::Codec<T>::write(w, record);
  w.end_object();
  return w.take();
}

// As `to_versioned_json`, for records whose writing can fail: the text or the writer's reason.
template <VersionedRecord T>
std::expected<std::string, std::string> try_to_versioned_json(const T& record) {
  base::Writer w;
  detail::begin_envelope(w, T::kSchema, T::kVersion);
  base::Codec<T>::write(w, record);
  w.end_object();
  if (w.failure()) return std::unexpected(*w.failure());
  return w.take();
}

// The envelope as a JSON value, for callers that embed it in a larger document.
template <class T>
base::Json to_versioned_value(std::string_view schema, std::uint32_t version, const T& record) {
  base::Json out;
  base::Writer w(out);
  detail::begin_envelope(w, schema, version);
  base::Codec<T>::write(w, record);
  w.end_object();
  return out;
}

template <VersionedRecord T>
VersionedDecoded<T> from_versioned_json(std::string_view text) {
  base::Json bare;
  bool is_envelope = false;
  auto envelope = detail::read_envelope(text, bare, is_envelope, detail::repeated_keys_last_win<T>());
  if (!envelope) return base::forward_error(std::move(envelope));
  if (!is_envelope) return decode_bare_v0<T>(bare);
  if (envelope->schema != T::kSchema) {
    return std::unexpected(VersionedRecordError::schema_mismatch(T::kSchema, std::move(envelope->schema)));
  }
  return decode_version<T>(envelope->version, envelope->payload);
}

class ProtocolError {
 public:
  enum class Kind { NameMismatch, UnsupportedMajor };

  static ProtocolError name_mismatch(std::string expected, std::string received);
  static ProtocolError unsupported_major(std::string name, std::uint32_t supported, std::uint32_t received);

  Kind kind() const { return kind_; }

  std::string display() const;

  bool operator==(const ProtocolError&) const = default;

 private:
  Kind kind_ = Kind::NameMismatch;
  std::string expected_;
  std::string received_;
  std::uint32_t supported_ = 0;
  std::uint32_t received_major_ = 0;
};

// The name-and-version handshake of a peer protocol.
struct ProtocolIdentity {
  std::string name;
  // Peers must agree on the major version.
  std::uint32_t major = 0;
  // Informational; not compared.
  std::string revision;
  // Optional features the side offers; not compared.
  std::vector<std::string> features;

  ProtocolIdentity() = default;
  ProtocolIdentity(std::string name, std::uint32_t major, std::string revision)
      : name(std::move(name)), major(major), revision(std::move(revision)) {}

  ProtocolIdentity with_features(std::vector<std::string> new_features) && {
    features = std::move(new_features);
    return std::move(*this);
  }

  // Checks this identity, received from a peer, against what this side speaks.
  std::expected<void, ProtocolError> validate(std::string_view expected_name, std::uint32_t supported_major) const;

  bool operator==(const ProtocolIdentity&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("name", &ProtocolIdentity::name), field("major", &ProtocolIdentity::major),
                           field("revision", &ProtocolIdentity::revision),
                           field("features", &ProtocolIdentity::features).defaulted().skip_if_empty());
  }
};

}  // namespace quorvantis::core

QUORVANTIS_DECLARE_RECORD(quorvantis::core::ProtocolIdentity);
