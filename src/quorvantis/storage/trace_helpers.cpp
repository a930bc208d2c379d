#include "quorvantis/storage/trace_helpers.hpp"

#include <utility>

#include "quorvantis/storage/statements.hpp"

namespace quorvantis::storage::trace_helpers {

session::StoreResult<std::optional<std::uint64_t>> latest_stream_sequence(sqlite::Connection& connection,
                                                                          std::string_view session_id,
                                                                          std::string_view run_id) {
  auto statement = sqlite::prepare_statement(
      connection, "SELECT MAX(sequence_no) FROM stream_records WHERE session_id = ?1 AND run_id = ?2");
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(session_id, run_id); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  auto row = statement->step();
  if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
  if (!*row) return std::optional<std::uint64_t>();
  auto value = statement->optional_integer(0);
  if (!value) return std::unexpected(sqlite::map_sqlite_session_error(std::move(value.error())));
  if (!*value) return std::optional<std::uint64_t>();
  auto sequence = sqlite::checked_unsigned(**value);
  if (!sequence) return std::unexpected(std::move(sequence.error()));
  return std::optional(*sequence);
}

}  // namespace quorvantis::storage::trace_helpers
