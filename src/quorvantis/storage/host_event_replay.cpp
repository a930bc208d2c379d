#include "quorvantis/storage/host_event_replay.hpp"

#include <utility>


#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/storage/codec.hpp"
#include "quorvantis/storage/statements.hpp"
#include "quorvantis/storage/written_text.hpp"

namespace quorvantis::storage::host_events {

namespace {

using session::DurableHostEventClass;
using session::SessionStoreError;

session::StoreResult<void> bind_parameters(sqlite::Statement& statement, const FilteredEventSql& filtered) {
  int index = 0;
  for (const auto& parameter : filtered.parameters) {
    const auto value = std::visit([](const auto& v) -> sqlite::Value { return sqlite::Value(v); }, parameter);
    if (auto bound = statement.bind(++index, value); !bound) {
      return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
    }
  }
  return {};
}

// A global page over several classes. Through the class index SQLite would read every event of
// those classes after the position and sort them for the page; walking the log in position order
// instead reads every event of other classes before the page fills. Each class's first positions
// come from its own index range, already in order, and the page reads only the rows of the merged
// positions.
session::StoreResult<FilteredEventSql> merged_classes_sql(std::string_view select,
                                                          const std::set<DurableHostEventClass>& classes,
                                                          std::uint64_t after_position, std::uint64_t limit) {
  auto after = sqlite::checked_sql_integer(after_position);
  if (!after) return std::unexpected(std::move(after.error()));
  auto bounded = sqlite::checked_sql_integer(limit);
  if (!bounded) return std::unexpected(std::move(bounded.error()));
  FilteredEventSql filtered;
  filtered.sql.append(select).append(" FROM host_event_records\n         WHERE position IN (");
  bool first = true;
  for (const auto event_class : classes) {
    if (!first) filtered.sql.append(" UNION ALL ");
    first = false;
    filtered.sql.append(
        "SELECT position FROM (SELECT position FROM host_event_records WHERE event_class = ? AND position > ? "
        "ORDER BY position ASC LIMIT ?)");
    filtered.parameters.emplace_back(base::to_json(event_class).get<std::string>());
    filtered.parameters.emplace_back(*after);
    filtered.parameters.emplace_back(*bounded);
  }
  filtered.sql.append(") ORDER BY position ASC LIMIT ?");
  filtered.parameters.emplace_back(*bounded);
  return filtered;
}

// Reads the text the store writes for a host event, byte for byte: the envelope's members and the
// record's fields in their written order, plain ASCII strings without escapes and the projection as
// one value. Anything else gives none, and the generic reader decides.
class WrittenEventReader : sqlite::WrittenTextCursor {
 public:
  explicit WrittenEventReader(std::string_view text) : WrittenTextCursor(text) {}

  std::optional<session::DurableHostEventRecord> read() {
    session::DurableHostEventRecord record;
    if (!literal(envelope_prefix()) || !literal("{\"position\":") || !number(record.position)) return std::nullopt;
    if (!literal(",\"publication_key\":") || !plain(record.publication_key.value)) return std::nullopt;
    if (!literal(",\"event_id\":") || !plain(record.event_id) || !literal(",\"scope\":{\"kind\":")) return std::nullopt;
    if (literal("\"global\"}")) {
      record.scope = session::GlobalScope{};
    } else if (literal("\"session\",\"session_id\":")) {
      std::string session_id;
      if (!plain(session_id) || !literal("}")) return std::nullopt;
      record.scope = session::SessionScope{core::SessionId(std::move(session_id))};
    } else if (literal("\"run\",\"session_id\":")) {
      std::string session_id, run_id;
      if (!plain(session_id) || !literal(",\"run_id\":") || !plain(run_id) || !literal("}")) return std::nullopt;
      record.scope = session::RunScope{core::SessionId(std::move(session_id)), core::RunId(std::move(run_id))};
    } else {
      return std::nullopt;
    }
    std::string event_class;
    if (!literal(",\"event_class\":") || !plain(event_class) || !sqlite::written_enumerator(event_class, record.event_class)) {
      return std::nullopt;
    }
    // The projection ends where the last member begins: the time after it holds no quote.
    constexpr std::string_view kTime = ",\"occurred_at\":";
    constexpr std::string_view kEnd = "}}";
    if (!literal(",\"projection\":")) return std::nullopt;
    const auto time_at = rest().rfind(kTime);
    if (time_at == std::string_view::npos) return std::nullopt;
    auto projection = base::parse_json(rest().substr(0, time_at));
    // A null projection reads as absent (the empty object), which only the generic reader knows.
    if (!projection || projection->is_null()) return std::nullopt;
    record.projection = std::move(*projection);
    skip(time_at + kTime.size());
    std::string occurred_at;
    if (!plain(occurred_at) || rest() != kEnd) return std::nullopt;
    auto time = base::parse_rfc3339(occurred_at);
    if (!time) return std::nullopt;
    record.occurred_at = *time;
    return record;
  }

 private:
  static const std::string& envelope_prefix() {
    static const std::string prefix = sqlite::written_envelope_prefix(session::DurableHostEventRecord::kSchema,
                                                                      session::DurableHostEventRecord::kVersion);
    return prefix;
  }
};

}  // namespace

session::StoreResult<session::DurableHostEventRecord> read_host_event_record(std::string_view text) {
  if (auto written = WrittenEventReader(text).read()) return std::move(*written);
  return sqlite::deserialize_json_record<session::DurableHostEventRecord>(text);
}

session::StoreResult<FilteredEventSql> filtered_event_sql(std::string_view select,
                                                          const session::DurableHostEventScope& scope,
                                                          const std::set<DurableHostEventClass>& classes,
                                                          std::optional<std::uint64_t> after_position,
                                                          std::optional<std::uint64_t> limit) {
  if (classes.empty()) {
    return std::unexpected(
        SessionStoreError::failed("durable host event selection requires at least one event class"));
  }
  FilteredEventSql filtered;
  if (std::holds_alternative<session::GlobalScope>(scope) && classes.size() > 1 && limit) {
    return merged_classes_sql(select, classes, after_position.value_or(0), *limit);
  }
  std::string_view condition = "1 = 1";
  // Without statistics SQLite rates one class as selective as one session, and for a single class
  // it would walk the class index past every other session's events (a scan of the whole log for a
  // narrow filter). A scoped filter keeps the class test off the index: "+" leaves the scope's own
  // index as the only one that fits.
  std::string_view class_column = "event_class";
  if (const auto* session = std::get_if<session::SessionScope>(&scope)) {
    // The session's own events and those of all its runs.
    condition = "session_id = ?";
    filtered.parameters.emplace_back(session->session_id.str());
    class_column = "+event_class";
  } else if (const auto* run = std::get_if<session::RunScope>(&scope)) {
    condition = "scope_kind = 'run' AND session_id = ? AND run_id = ?";
    filtered.parameters.emplace_back(run->session_id.str());
    filtered.parameters.emplace_back(run->run_id.str());
    class_column = "+event_class";
  }
  auto bound = sqlite::checked_sql_integer(after_position.value_or(0));
  if (!bound) return std::unexpected(std::move(bound.error()));
  filtered.parameters.emplace_back(*bound);

  std::string placeholders;
  for (const auto event_class : classes) {
    if (!placeholders.empty()) placeholders += ", ";
    placeholders += "?";
    filtered.parameters.emplace_back(base::to_json(event_class).get<std::string>());
  }
  filtered.sql.append(select)
      .append(" FROM host_event_records\n         WHERE ")
      .append(condition)
      .append(" AND position > ? AND ")
      .append(class_column)
      .append(" IN (")
      .append(placeholders)
      .append(")");
  if (limit) {
    auto bounded = sqlite::checked_sql_integer(*limit);
    if (!bounded) return std::unexpected(std::move(bounded.error()));
    filtered.parameters.emplace_back(*bounded);
    filtered.sql.append(" ORDER BY position ASC LIMIT ?");
  }
  return filtered;
}

session::StoreResult<FilteredEventSql> replay_statement(const session::DurableHostEventQuery& query) {
  auto checked = session::DurableHostEventQuery::create(query.scope, query.classes, query.after_position, query.limit);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // One row more than the page tells whether another page follows.
  return filtered_event_sql("SELECT record", checked->scope, checked->classes, checked->after_position,
                            std::uint64_t{checked->limit} + 1);
}

session::StoreResult<session::DurableHostEventPage> replay_host_events(sqlite::Connection& connection,
                                                                       const session::DurableHostEventQuery& query,
                                                                       const FilteredEventSql& statement) {
  auto prepared = sqlite::prepare_statement(connection, statement.sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto bound = bind_parameters(*prepared, statement); !bound) return std::unexpected(std::move(bound.error()));
  session::DurableHostEventPage page;
  for (;;) {
    auto row = prepared->step();
    if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
    if (!*row) break;
    auto text = prepared->text(0);
    if (!text) return std::unexpected(sqlite::map_sqlite_session_error(std::move(text.error())));
    auto record = read_host_event_record(*text);
    if (!record) return std::unexpected(std::move(record.error()));
    page.records.push_back(std::move(*record));
  }
  if (page.records.size() > query.limit) {
    page.records.resize(query.limit);
    page.has_more = true;
  }
  page.next_after_position = page.records.empty() ? query.after_position
                                                  : std::optional(page.records.back().position);
  return page;
}

session::StoreResult<FilteredEventSql> fence_statement(const session::DurableHostEventScope& scope,
                                                       const std::vector<DurableHostEventClass>& classes) {
  const std::set<DurableHostEventClass> distinct(classes.begin(), classes.end());
  return filtered_event_sql("SELECT MAX(position)", scope, distinct, std::nullopt, std::nullopt);
}

session::StoreResult<std::optional<std::uint64_t>> host_event_fence(sqlite::Connection& connection,
                                                                    const FilteredEventSql& statement) {
  auto prepared = sqlite::prepare_statement(connection, statement.sql);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (auto bound = bind_parameters(*prepared, statement); !bound) return std::unexpected(std::move(bound.error()));
  auto row = prepared->step();
  if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
  if (!*row) return std::optional<std::uint64_t>();
  auto highest = prepared->optional_integer(0);
  if (!highest) return std::unexpected(sqlite::map_sqlite_session_error(std::move(highest.error())));
  if (!*highest) return std::optional<std::uint64_t>();
  auto position = sqlite::checked_unsigned(**highest);
  if (!position) return std::unexpected(std::move(position.error()));
  return std::optional(*position);
}

}  // namespace quorvantis::storage::host_events
