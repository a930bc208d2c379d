#include "quorvantis/storage/host_event_replay.hpp"

#include <utility>

#include "quorvantis/storage/codec.hpp"
#include "quorvantis/storage/statements.hpp"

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

}  // namespace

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
  auto records = sqlite::collect_json_record_rows<session::DurableHostEventRecord>(*prepared);
  if (!records) return std::unexpected(std::move(records.error()));

  session::DurableHostEventPage page{.records = std::move(*records)};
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
