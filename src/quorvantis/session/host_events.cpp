#include "quorvantis/session/host_events.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/session/digest.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::session {

std::expected<EventPublicationKey, SessionStoreError> EventPublicationKey::derive(
    std::string_view identity, std::uint32_t ordinal, const DurableHostEventScope& scope,
    DurableHostEventClass event_class) {
  if (identity.empty()) return std::unexpected(SessionStoreError::failed("host event transition identity cannot be empty"));
  FramedDigest digest;
  digest.part(identity).part(base::enum_name(event_class)).part(fmt::format("{}", ordinal));
  std::visit(
      [&](const auto& s) {
        using S = std::remove_cvref_t<decltype(s)>;
        digest.part(S::kKind);
        if constexpr (std::same_as<S, SessionScope>) {
          digest.part(s.session_id.view());
        } else if constexpr (std::same_as<S, RunScope>) {
          digest.part(s.session_id.view()).part(s.run_id.view());
        }
      },
      scope);
  return EventPublicationKey{std::string(kPublicationKeyPrefix) + digest.finish_hex()};
}

std::string derived_event_id(std::string_view publication_key) {
  return std::string(kEventIdPrefix) + FramedDigest().part(publication_key).finish_hex();
}

std::expected<PendingHostEventPublication, SessionStoreError> PendingHostEventPublication::create(
    std::string_view identity, std::uint32_t ordinal, DurableHostEventScope scope, DurableHostEventClass event_class,
    base::Json projection, base::Timestamp occurred_at) {
  if (!projection.is_object()) {
    return std::unexpected(SessionStoreError::failed("durable host event projection must be a JSON object"));
  }
  auto key = EventPublicationKey::derive(identity, ordinal, scope, event_class);
  if (!key) return base::forward_error(std::move(key));
  PendingHostEventPublication out;
  out.event_id = derived_event_id(key->value);
  out.publication_key = std::move(*key);
  out.scope = std::move(scope);
  out.event_class = event_class;
  out.projection = std::move(projection);
  out.occurred_at = occurred_at;
  return out;
}

std::expected<void, SessionStoreError> PendingHostEventPublication::validate() const {
  if (publication_key.value.empty() || event_id.empty()) {
    return std::unexpected(SessionStoreError::failed("durable host event identity cannot be empty"));
  }
  if (event_id != derived_event_id(publication_key.value)) {
    return std::unexpected(SessionStoreError::record_conflict(
        fmt::format("host event identity does not match publication {}", publication_key.value)));
  }
  if (!projection.is_object()) {
    return std::unexpected(SessionStoreError::failed("durable host event projection must be a JSON object"));
  }
  return {};
}

bool operator==(const PendingHostEventPublication& a, const PendingHostEventPublication& b) {
  return a.publication_key == b.publication_key && a.event_id == b.event_id && a.scope == b.scope &&
         a.event_class == b.event_class && base::exact_equal(a.projection, b.projection) &&
         a.occurred_at == b.occurred_at;
}

PendingHostEventPublication DurableHostEventRecord::pending_projection() const {
  return PendingHostEventPublication{.publication_key = publication_key,
                                     .event_id = event_id,
                                     .scope = scope,
                                     .event_class = event_class,
                                     .projection = projection,
                                     .occurred_at = occurred_at};
}

bool operator==(const DurableHostEventRecord& a, const DurableHostEventRecord& b) {
  return a.position == b.position && a.pending_projection() == b.pending_projection();
}

std::expected<DurableHostEventQuery, SessionStoreError> DurableHostEventQuery::create(
    DurableHostEventScope scope, std::set<DurableHostEventClass> classes, std::optional<std::uint64_t> after_position,
    std::size_t limit) {
  DurableHostEventQuery query{.scope = std::move(scope), .classes = std::move(classes),
                              .after_position = after_position, .limit = limit};
  if (auto valid = query.validate(); !valid) return base::forward_error(std::move(valid));
  return query;
}

std::expected<void, SessionStoreError> DurableHostEventQuery::validate() const {
  if (classes.empty()) {
    return std::unexpected(SessionStoreError::failed("durable host event query requires at least one event class"));
  }
  if (limit == 0 || limit > kMaxHostEventBatch) {
    return std::unexpected(SessionStoreError::failed("durable host event query limit must be between 1 and 500"));
  }
  if (after_position && *after_position > kMaxHostEventPosition) {
    return std::unexpected(SessionStoreError::failed("durable host event position exceeds 9223372036854775807"));
  }
  return {};
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableHostEventScope);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::PendingHostEventPublication);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableHostEventRecord);
