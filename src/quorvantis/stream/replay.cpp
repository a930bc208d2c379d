#include "quorvantis/stream/replay.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <fmt/format.h>

namespace quorvantis::stream {

namespace {

bool same_object(const base::JsonObject& a, const base::JsonObject& b) { return base::exact_equal(a, b); }

template <class T>
bool same_pointee(const std::shared_ptr<const T>& a, const std::shared_ptr<const T>& b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return *a == *b;
}

}  // namespace

ReplayScope run_scope(std::string_view run_id) { return ReplayScope(fmt::format("run:{}", run_id)); }

ReplayError ReplayError::poisoned_lock() { return failed(std::string(kPoisonedLock)); }

std::string ReplayError::display() const {
  switch (kind_) {
    case Kind::NotFound: return "stream record not found: " + detail_;
    case Kind::InvalidCursor: return "invalid replay cursor: " + detail_;
    case Kind::Failed: break;
  }
  return "stream operation failed: " + detail_;
}

std::string_view family_name(ReplayCursorFamily family) { return base::enum_name(family); }

ReplayResult<void> ReplayCursor::validate(ReplayCursorFamily requested, const ReplayScope& requested_scope) const {
  if (family != requested) {
    return std::unexpected(ReplayError::invalid_cursor(fmt::format(
        "cursor family {} does not match requested family {}", family_name(family), family_name(requested))));
  }
  if (scope != requested_scope) {
    return std::unexpected(ReplayError::invalid_cursor(
        fmt::format("cursor scope {} does not match requested scope {}", scope, requested_scope)));
  }
  return {};
}

ReplayResult<void> ReplaySnapshot::validate(ReplayCursorFamily family, const ReplayScope& requested_scope) const {
  if (!scope || *scope != requested_scope) {
    return std::unexpected(ReplayError::invalid_cursor(
        fmt::format("snapshot scope {} does not match requested scope {}",
                    scope ? scope->view() : std::string_view("<missing>"), requested_scope)));
  }
  if (cursor) return cursor->validate(family, requested_scope);
  return {};
}

core::VersionedDecoded<ReplaySnapshot> ReplaySnapshot::decode_bare_v0(const base::Json& value) {
  if (value.is_object()) {
    const auto cursor = value.find("cursor");
    if (cursor != value.end() && cursor->is_object() && !cursor->contains("family")) {
      base::Json upgraded = value;
      upgraded["cursor"]["family"] = base::enum_name(ReplayCursorFamily::display);
      return core::decode_payload<ReplaySnapshot>(upgraded);
    }
  }
  return core::decode_payload<ReplaySnapshot>(value);
}

bool operator==(const ReplaySnapshot& a, const ReplaySnapshot& b) {
  return a.scope == b.scope && a.revision == b.revision && a.cursor == b.cursor &&
         a.display_messages == b.display_messages && same_object(a.metadata, b.metadata);
}

bool operator==(const EnvironmentLifecycleEvent& a, const EnvironmentLifecycleEvent& b) {
  return a.operation_kind == b.operation_kind && a.session_id == b.session_id && a.run_id == b.run_id &&
         a.binding_version == b.binding_version && base::exact_equal(a.environment, b.environment) &&
         a.operation_id == b.operation_id && same_object(a.extra, b.extra);
}

bool operator==(const ReplayDisplayMessage& a, const ReplayDisplayMessage& b) {
  return same_pointee(a.message, b.message);
}

bool operator==(const ReplayEnvironmentLifecycle& a, const ReplayEnvironmentLifecycle& b) {
  return same_pointee(a.event, b.event);
}

ReplayEvent ReplayEvent::create(ReplayScope scope, std::uint64_t sequence, ReplayEventKind event,
                                const base::Clock& clock) {
  return ReplayEvent{.scope = std::move(scope), .sequence = sequence, .timestamp = clock.now(),
                     .event = std::move(event)};
}

ReplayEvent ReplayEvent::display_at(ReplayScope scope, std::uint64_t sequence, DisplayMessage message) {
  const auto timestamp = message.timestamp;
  return ReplayEvent{.scope = std::move(scope),
                     .sequence = sequence,
                     .timestamp = timestamp,
                     .event = ReplayDisplayMessage{std::make_shared<const DisplayMessage>(std::move(message))}};
}

ReplayEvent ReplayEvent::display(ReplayScope scope, DisplayMessage message) {
  const auto sequence = message.sequence;
  return display_at(std::move(scope), sequence, std::move(message));
}

bool operator==(const ReplayEvent& a, const ReplayEvent& b) {
  return a.scope == b.scope && a.sequence == b.sequence && a.timestamp == b.timestamp && a.event == b.event &&
         same_object(a.metadata, b.metadata);
}

}  // namespace quorvantis::stream

namespace quorvantis::base {

namespace {

constexpr std::string_view kTag = "kind";
constexpr std::array<std::string_view, 6> kKindNames{
    stream::ReplayDisplayMessage::kKind, stream::ReplayEnvironmentLifecycle::kKind, stream::ReplayRaw::kKind,
    stream::ReplaySnapshotEvent::kKind,  stream::ReplayHeartbeat::kKind,            stream::ReplayTerminal::kKind,
};

// What a raw payload that has no object form holds, in the writer's words.
std::string_view unsupported_content(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "an integer";
    case Json::value_t::number_float: return "a float";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    default: return "a value";
  }
}

void write_raw(Writer& w, const Json& value) {
  if (value.is_null()) return;
  if (!value.is_object()) {
    w.fail(fmt::format("cannot serialize tagged newtype variant ReplayEventKind::Raw containing {}",
                       unsupported_content(value)));
    return;
  }
  // Its keys share the object with the tag: a payload holding the tag key would be written with
  // "kind" twice and could never be read back.
  if (value.contains(kTag)) {
    w.fail("cannot serialize tagged newtype variant ReplayEventKind::Raw containing the tag key `kind`");
    return;
  }
  for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
    w.key(key);
    w.value(member);
  }
}

}  // namespace

void Codec<stream::ReplayEventKind>::write(Writer& w, const stream::ReplayEventKind& v) {
  w.begin_object();
  w.key(kTag);
  std::visit(
      [&](const auto& kind) {
        using K = std::remove_cvref_t<decltype(kind)>;
        w.value(K::kKind);
        if constexpr (std::same_as<K, stream::ReplayDisplayMessage>) {
          if (kind.message) Codec<stream::DisplayMessage>::write_members(w, *kind.message);
        } else if constexpr (std::same_as<K, stream::ReplayEnvironmentLifecycle>) {
          if (kind.event) Codec<stream::EnvironmentLifecycleEvent>::write_members(w, *kind.event);
        } else if constexpr (std::same_as<K, stream::ReplayRaw>) {
          write_raw(w, kind.value);
        } else if constexpr (std::same_as<K, stream::ReplaySnapshotEvent>) {
          Codec<stream::ReplaySnapshot>::write_members(w, kind.snapshot);
        } else if constexpr (std::same_as<K, stream::ReplayTerminal>) {
          w.key("marker");
          Codec<stream::StreamTerminalMarker>::write(w, kind.marker);
        }
      },
      v);
  w.end_object();
}

Decoded<stream::ReplayEventKind> Codec<stream::ReplayEventKind>::read(const Json& json) {
  using stream::ReplayEventKind;
  if (!json.is_object()) return std::unexpected(decode_error::invalid_type(json, "internally tagged enum"));
  const auto tag = json.find(kTag);
  if (tag == json.end()) return std::unexpected(decode_error::missing_field(kTag));
  if (!tag->is_string()) return std::unexpected(decode_error::invalid_type(*tag, "variant identifier"));
  const auto& name = tag->get_ref<const std::string&>();

  if (name == stream::ReplayDisplayMessage::kKind) {
    auto message = Codec<stream::DisplayMessage>::read(json);
    if (!message) return base::forward_error(std::move(message));
    return ReplayEventKind(
        stream::ReplayDisplayMessage{std::make_shared<const stream::DisplayMessage>(std::move(*message))});
  }
  if (name == stream::ReplayEnvironmentLifecycle::kKind) {
    auto event = Codec<stream::EnvironmentLifecycleEvent>::read(json);
    if (!event) return base::forward_error(std::move(event));
    return ReplayEventKind(stream::ReplayEnvironmentLifecycle{
        std::make_shared<const stream::EnvironmentLifecycleEvent>(std::move(*event))});
  }
  if (name == stream::ReplayRaw::kKind) {
    Json raw = json;
    raw.erase(std::string(kTag));
    return ReplayEventKind(stream::ReplayRaw{std::move(raw)});
  }
  if (name == stream::ReplaySnapshotEvent::kKind) {
    auto snapshot = Codec<stream::ReplaySnapshot>::read(json);
    if (!snapshot) return base::forward_error(std::move(snapshot));
    return ReplayEventKind(stream::ReplaySnapshotEvent{std::move(*snapshot)});
  }
  if (name == stream::ReplayHeartbeat::kKind) return ReplayEventKind(stream::ReplayHeartbeat{});
  if (name == stream::ReplayTerminal::kKind) {
    const auto marker = json.find("marker");
    if (marker == json.end() || marker->is_null()) return std::unexpected(decode_error::missing_field("marker"));
    auto read = Codec<stream::StreamTerminalMarker>::read(*marker);
    if (!read) return base::forward_error(std::move(read));
    return ReplayEventKind(stream::ReplayTerminal{std::move(*read)});
  }
  return std::unexpected(decode_error::unknown_variant(name, kKindNames));
}

}  // namespace quorvantis::base

QUORVANTIS_DEFINE_RECORD(quorvantis::stream::ReplayCursor);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::ReplaySnapshot);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::EnvironmentLifecycleEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::RunFailedMarker);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::RunCancelledMarker);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::StreamTerminalMarker);
QUORVANTIS_DEFINE_RECORD(quorvantis::stream::ReplayEvent);
