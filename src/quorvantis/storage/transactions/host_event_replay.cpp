#include "quorvantis/storage/transactions/host_event_replay.hpp"

#include <utility>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/json_text.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/sqlite/written_text.hpp"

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
// positions. (A page first walks the log for a while; see walk_positions.)
session::StoreResult<FilteredEventSql> merged_classes_sql(std::string_view select,
                                                          const std::set<DurableHostEventClass>& classes,
                                                          std::uint64_t after_position, std::uint64_t limit) {
  auto after = sqlite::checked_sql_integer(after_position);
  if (!after) return base::forward_error(std::move(after));
  auto bounded = sqlite::checked_sql_integer(limit);
  if (!bounded) return base::forward_error(std::move(bounded));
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
    std::uint64_t position = 0;
    std::string publication_key, event_id;
    session::DurableHostEventScope scope;
    if (!literal(envelope_prefix()) || !literal("{\"position\":") || !number(position)) return std::nullopt;
    if (!literal(",\"publication_key\":") || !plain(publication_key)) return std::nullopt;
    if (!literal(",\"event_id\":") || !plain(event_id) || !literal(",\"scope\":{\"kind\":")) return std::nullopt;
    if (literal("\"global\"}")) {
      scope = session::GlobalScope{};
    } else if (literal("\"session\",\"session_id\":")) {
      std::string session_id;
      if (!plain(session_id) || !literal("}")) return std::nullopt;
      scope = session::SessionScope{core::SessionId(std::move(session_id))};
    } else if (literal("\"run\",\"session_id\":")) {
      std::string session_id, run_id;
      if (!plain(session_id) || !literal(",\"run_id\":") || !plain(run_id) || !literal("}")) return std::nullopt;
      scope = session::RunScope{core::SessionId(std::move(session_id)), core::RunId(std::move(run_id))};
    } else {
      return std::nullopt;
    }
    std::string_view class_name;
    DurableHostEventClass event_class{};
    if (!literal(",\"event_class\":") || !plain(class_name) || !sqlite::written_enumerator(class_name, event_class)) {
      return std::nullopt;
    }
    // The projection ends where the last member begins. The time holds no quote, so its opening
    // quote is the last one before the closing quote the text ends with, and the member's name
    // comes just before it.
    constexpr std::string_view kTime = ",\"occurred_at\":";
    constexpr std::string_view kEnd = "\"}}";
    if (!literal(",\"projection\":") || !rest().ends_with(kEnd)) return std::nullopt;
    const auto opening = rest().rfind('"', rest().size() - kEnd.size() - 1);
    if (opening == std::string_view::npos || opening < kTime.size() ||
        rest().substr(opening - kTime.size(), kTime.size()) != kTime) {
      return std::nullopt;
    }
    const auto time_at = opening - kTime.size();
    const std::string_view projection_text = rest().substr(0, time_at);
    // Inside the envelope and the payload the projection has two levels less of the nesting limit
    // than on its own. A text that nests deeper than that (a level takes two brackets) is the
    // generic reader's to refuse.
    constexpr std::size_t kProjectionDepth = base::kJsonDepthLimit - 2;
    if (projection_text.size() > 2 * kProjectionDepth && base::json_text_depth(projection_text) > kProjectionDepth) {
      return std::nullopt;
    }
    auto projection = base::parse_json(projection_text);
    // A null projection reads as absent (the empty object), which only the generic reader knows.
    if (!projection || projection->is_null()) return std::nullopt;
    skip(time_at + kTime.size());
    std::string_view occurred_at;
    if (!plain(occurred_at) || rest() != kEnd.substr(1)) return std::nullopt;
    auto time = base::parse_rfc3339(occurred_at);
    if (!time) return std::nullopt;
    // Every field given, so the record's default projection (an empty object) is never built.
    return session::DurableHostEventRecord{.position = position,
                                           .publication_key = {std::move(publication_key)},
                                           .event_id = std::move(event_id),
                                           .scope = std::move(scope),
                                           .event_class = event_class,
                                           .projection = std::move(*projection),
                                           .occurred_at = *time};
  }

 private:
  static const std::string& envelope_prefix() {
    static const std::string prefix = sqlite::written_envelope_prefix(session::DurableHostEventRecord::kSchema,
                                                                      session::DurableHostEventRecord::kVersion);
    return prefix;
  }
};

// The rows of one statement's record column, read in place, after those already in `records`.
session::StoreResult<void> read_rows(sqlite::Connection& connection, const FilteredEventSql& filtered,
                                     std::vector<session::DurableHostEventRecord>& records) {
  auto cached = connection.cached(filtered.sql);
  if (!cached) return std::unexpected(sqlite::map_sqlite_session_error(std::move(cached.error())));
  auto& statement = **cached;
  sqlite::detail::ResetOnExit reset{statement};
  if (auto bound = bind_parameters(statement, filtered); !bound) return bound;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
    if (!*row) return {};
    auto text = statement.text_view(0);
    if (!text) return std::unexpected(sqlite::map_sqlite_session_error(std::move(text.error())));
    auto record = read_host_event_record(*text);
    if (!record) return base::forward_error(std::move(record));
    records.push_back(std::move(*record));
  }
}

bool merges_classes(const session::DurableHostEventQuery& query) {
  return std::holds_alternative<session::GlobalScope>(query.scope) && query.classes.size() > 1;
}

constexpr std::string_view kPositionWalkSql =
    "SELECT position, event_class, record FROM host_event_records WHERE position > ? ORDER BY position ASC";

// A global page over several classes first walks the log in position order, which reads no more
// rows than the page when most events after its position are of those classes. The walk looks at
// twice the page at most: past that, a log of mostly other classes would cost a read of each, and
// the merge of the classes' index ranges reads the rest of the page after the last event looked
// at. That position is the result; none when the walk filled the page or reached the log's end.
// No event is missed between the two reads: positions only grow, so what the second read sees
// after that position includes everything the walk did not look at.
session::StoreResult<std::optional<std::uint64_t>> walk_positions(
    sqlite::Connection& connection, const session::DurableHostEventQuery& query, std::size_t wanted,
    std::vector<session::DurableHostEventRecord>& records) {
  const std::size_t budget = 2 * wanted;
  auto after = sqlite::checked_sql_integer(query.after_position.value_or(0));
  if (!after) return base::forward_error(std::move(after));
  auto cached = connection.cached(kPositionWalkSql);
  if (!cached) return std::unexpected(sqlite::map_sqlite_session_error(std::move(cached.error())));
  auto& statement = **cached;
  sqlite::detail::ResetOnExit reset{statement};
  if (auto bound = statement.bind(1, sqlite::Value(*after)); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  std::int64_t last = *after;
  for (std::size_t looked = 0; looked < budget; ++looked) {
    auto row = statement.step();
    if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
    if (!*row) return std::optional<std::uint64_t>();
    auto position = statement.integer(0);
    if (!position) return std::unexpected(sqlite::map_sqlite_session_error(std::move(position.error())));
    last = *position;
    auto name = statement.text_view(1);
    if (!name) return std::unexpected(sqlite::map_sqlite_session_error(std::move(name.error())));
    DurableHostEventClass event_class{};
    if (!sqlite::written_enumerator(*name, event_class) || !query.classes.contains(event_class)) continue;
    auto text = statement.text_view(2);
    if (!text) return std::unexpected(sqlite::map_sqlite_session_error(std::move(text.error())));
    auto record = read_host_event_record(*text);
    if (!record) return base::forward_error(std::move(record));
    records.push_back(std::move(*record));
    if (records.size() == wanted) return std::optional<std::uint64_t>();
  }
  auto looked_up_to = sqlite::checked_unsigned(last);
  if (!looked_up_to) return base::forward_error(std::move(looked_up_to));
  return std::optional(*looked_up_to);
}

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
  if (!bound) return base::forward_error(std::move(bound));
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
    if (!bounded) return base::forward_error(std::move(bounded));
    filtered.parameters.emplace_back(*bounded);
    filtered.sql.append(" ORDER BY position ASC LIMIT ?");
  }
  return filtered;
}

session::StoreResult<FilteredEventSql> replay_statement(const session::DurableHostEventQuery& query) {
  auto checked = session::DurableHostEventQuery::create(query.scope, query.classes, query.after_position, query.limit);
  if (!checked) return base::forward_error(std::move(checked));
  // One row more than the page tells whether another page follows.
  return filtered_event_sql("SELECT record", checked->scope, checked->classes, checked->after_position,
                            std::uint64_t{checked->limit} + 1);
}

session::StoreResult<session::DurableHostEventPage> replay_host_events(sqlite::Connection& connection,
                                                                       const session::DurableHostEventQuery& query,
                                                                       const FilteredEventSql& statement) {
  session::DurableHostEventPage page;
  // One row more than the page tells whether another page follows.
  const std::size_t wanted = std::size_t{query.limit} + 1;
  page.records.reserve(wanted);
  if (merges_classes(query)) {
    auto walked = walk_positions(connection, query, wanted, page.records);
    if (!walked) return base::forward_error(std::move(walked));
    if (*walked) {
      auto rest = filtered_event_sql("SELECT record", query.scope, query.classes, **walked,
                                     wanted - page.records.size());
      if (!rest) return base::forward_error(std::move(rest));
      if (auto read = read_rows(connection, *rest, page.records); !read) return base::forward_error(std::move(read));
    }
  } else if (auto read = read_rows(connection, statement, page.records); !read) {
    return base::forward_error(std::move(read));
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
  if (!prepared) return base::forward_error(std::move(prepared));
  if (auto bound = bind_parameters(*prepared, statement); !bound) return base::forward_error(std::move(bound));
  auto row = prepared->step();
  if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
  if (!*row) return std::optional<std::uint64_t>();
  auto highest = prepared->optional_integer(0);
  if (!highest) return std::unexpected(sqlite::map_sqlite_session_error(std::move(highest.error())));
  if (!*highest) return std::optional<std::uint64_t>();
  auto position = sqlite::checked_unsigned(**highest);
  if (!position) return base::forward_error(std::move(position));
  return std::optional(*position);
}

}  // namespace quorvantis::storage::host_events
