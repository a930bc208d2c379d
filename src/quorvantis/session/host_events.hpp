#pragma once
// The durable host-event feed: coarse change notices with deterministic identities, waiting in an
// outbox and then materialized into an ordered, replayable log.

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/session/store_error.hpp"

namespace quorvantis::session {

enum class DurableHostEventClass {
  session_changed,
  run_changed,
  output_available,
  transcript_changed,
  approval_changed,
  deferred_changed,
  clarification_changed,
  environment_changed,
  diagnostic,
};
BOOST_DESCRIBE_ENUM(DurableHostEventClass, session_changed, run_changed, output_available, transcript_changed,
                    approval_changed, deferred_changed, clarification_changed, environment_changed, diagnostic)

struct GlobalScope {
  static constexpr std::string_view kKind = "global";
  bool operator==(const GlobalScope&) const = default;
};
struct SessionScope {
  static constexpr std::string_view kKind = "session";
  core::SessionId session_id{};
  bool operator==(const SessionScope&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("session_id", &SessionScope::session_id)); }
};
struct RunScope {
  static constexpr std::string_view kKind = "run";
  core::SessionId session_id{};
  core::RunId run_id{};
  bool operator==(const RunScope&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("session_id", &RunScope::session_id), field("run_id", &RunScope::run_id));
  }
};
using DurableHostEventScope = std::variant<GlobalScope, SessionScope, RunScope>;

inline constexpr std::string_view kPublicationKeyPrefix = "host-event-publication-sha256:";
inline constexpr std::string_view kEventIdPrefix = "event-sha256:";
inline constexpr std::uint64_t kMaxHostEventPosition = 9223372036854775807ULL;
inline constexpr std::size_t kMaxHostEventBatch = 500;

// "host-event-publication-sha256:" and the framed digest of the transition identity, the class,
// the ordinal and the scope's parts.
struct EventPublicationKey {
  std::string value{};
  static std::expected<EventPublicationKey, SessionStoreError> derive(std::string_view identity,
                                                                      std::uint32_t ordinal,
                                                                      const DurableHostEventScope& scope,
                                                                      DurableHostEventClass event_class);
  auto operator<=>(const EventPublicationKey&) const = default;
};

// "event-sha256:" and the framed digest of the key's text.
std::string derived_event_id(std::string_view publication_key);

struct PendingHostEventPublication {
  static constexpr std::string_view kSchema = core::schema::kPendingHostEventPublication;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  EventPublicationKey publication_key{};
  std::string event_id{};
  DurableHostEventScope scope{};
  DurableHostEventClass event_class = DurableHostEventClass::session_changed;
  base::Json projection = base::Json::object();
  base::Timestamp occurred_at{};

  static std::expected<PendingHostEventPublication, SessionStoreError> create(
      std::string_view identity, std::uint32_t ordinal, DurableHostEventScope scope,
      DurableHostEventClass event_class, base::Json projection, base::Timestamp occurred_at);

  // Checks a publication received from elsewhere before it is enqueued.
  std::expected<void, SessionStoreError> validate() const;

  friend bool operator==(const PendingHostEventPublication& a, const PendingHostEventPublication& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = PendingHostEventPublication;
    return std::make_tuple(field("publication_key", &P::publication_key), field("event_id", &P::event_id),
                           field("scope", &P::scope), field("event_class", &P::event_class),
                           field("projection", &P::projection), field("occurred_at", &P::occurred_at));
  }
};

struct DurableHostEventRecord {
  static constexpr std::string_view kSchema = core::schema::kDurableHostEvent;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  std::uint64_t position = 0;
  EventPublicationKey publication_key{};
  std::string event_id{};
  DurableHostEventScope scope{};
  DurableHostEventClass event_class = DurableHostEventClass::session_changed;
  base::Json projection = base::Json::object();
  base::Timestamp occurred_at{};

  // The publication this record was materialized from.
  PendingHostEventPublication pending_projection() const;

  friend bool operator==(const DurableHostEventRecord& a, const DurableHostEventRecord& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = DurableHostEventRecord;
    return std::make_tuple(field("position", &R::position), field("publication_key", &R::publication_key),
                           field("event_id", &R::event_id), field("scope", &R::scope),
                           field("event_class", &R::event_class), field("projection", &R::projection),
                           field("occurred_at", &R::occurred_at));
  }
};

struct DurableHostEventQuery {
  DurableHostEventScope scope{};
  std::set<DurableHostEventClass> classes{};
  std::optional<std::uint64_t> after_position{};
  std::size_t limit = 1;

  static std::expected<DurableHostEventQuery, SessionStoreError> create(DurableHostEventScope scope,
                                                                        std::set<DurableHostEventClass> classes,
                                                                        std::optional<std::uint64_t> after_position,
                                                                        std::size_t limit);
  // The rules `create` applies, for a query received from elsewhere.
  std::expected<void, SessionStoreError> validate() const;
};

struct DurableHostEventPage {
  std::vector<DurableHostEventRecord> records{};
  std::optional<std::uint64_t> next_after_position{};
  bool has_more = false;
};

}  // namespace quorvantis::session

namespace quorvantis::base {

template <>
struct Codec<session::EventPublicationKey> {
  static void write(Writer& w, const session::EventPublicationKey& v) { w.value(v.value); }
  static Decoded<session::EventPublicationKey> read(const Json& json) {
    if (!json.is_string()) return std::unexpected(decode_error::invalid_type(json, "a string"));
    return session::EventPublicationKey{json.get<std::string>()};
  }
};

template <>
struct VariantTag<session::DurableHostEventScope> {
  static constexpr std::string_view key = "kind";
  static constexpr std::string_view name = "DurableHostEventScope";
};

}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::session::DurableHostEventScope);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::PendingHostEventPublication);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DurableHostEventRecord);
