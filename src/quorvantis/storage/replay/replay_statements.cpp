#include "quorvantis/storage/replay/replay_statements.hpp"

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"

namespace quorvantis::storage::replay_sql {

stream::ReplayResult<void> verify_stored_event(sqlite::Connection& connection, std::string_view lookup,
                                               std::string_view scope, std::int64_t sequence_no,
                                               const stream::ReplayEvent& event) {
  auto stored = read_records<stream::ReplayEvent>(connection, lookup, scope, sequence_no);
  if (!stored) return base::forward_error(std::move(stored));
  if (stored->empty()) return std::unexpected(mapped(sqlite::Error::no_rows()));
  if (sqlite::same_record_value(stored->front(), event)) return {};
  return std::unexpected(
      stream::ReplayError::failed(fmt::format("replay event conflict for scope {} at sequence {}", scope, sequence_no)));
}

}  // namespace quorvantis::storage::replay_sql
