#pragma once
// Reading the durable host-event log by position: pages of one scope and a set of classes, and the
// fence, the highest position such a filter matches now. Both only read: one statement each, except
// a global page over several classes, which may need two (see replay_host_events).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::host_events {

// One statement over the log and its parameters, bound in order to its "?" placeholders. Ids and
// class names are always parameters, never part of the text.
struct FilteredEventSql {
  std::string sql;
  std::vector<std::variant<std::int64_t, std::string>> parameters;
};

// `select` is the select list ("SELECT record", "SELECT MAX(position)"); a limit adds the order
// and the limit.
session::StoreResult<FilteredEventSql> filtered_event_sql(std::string_view select,
                                                          const session::DurableHostEventScope& scope,
                                                          const std::set<session::DurableHostEventClass>& classes,
                                                          std::optional<std::uint64_t> after_position,
                                                          std::optional<std::uint64_t> limit);

// A stored log row's record. The text the store writes is read without building its JSON first;
// any other text is read by the record's codec, with its rules and its failures.
session::StoreResult<session::DurableHostEventRecord> read_host_event_record(std::string_view text);

// The query's bounds are checked again here, before the connection is needed.
session::StoreResult<FilteredEventSql> replay_statement(const session::DurableHostEventQuery& query);
session::StoreResult<session::DurableHostEventPage> replay_host_events(sqlite::Connection& connection,
                                                                       const session::DurableHostEventQuery& query,
                                                                       const FilteredEventSql& statement);

session::StoreResult<FilteredEventSql> fence_statement(const session::DurableHostEventScope& scope,
                                                       const std::vector<session::DurableHostEventClass>& classes);
session::StoreResult<std::optional<std::uint64_t>> host_event_fence(sqlite::Connection& connection,
                                                                    const FilteredEventSql& statement);

}  // namespace quorvantis::storage::host_events
