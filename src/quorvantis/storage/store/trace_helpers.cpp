#include "quorvantis/storage/store/trace_helpers.hpp"

#include <algorithm>
#include <utility>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::trace_helpers {

session::StoreResult<std::optional<std::uint64_t>> latest_stream_sequence(sqlite::Connection& connection,
                                                                          std::string_view session_id,
                                                                          std::string_view run_id) {
  auto statement = sqlite::prepare_statement(
      connection, "SELECT MAX(sequence_no) FROM stream_records WHERE session_id = ?1 AND run_id = ?2");
  if (!statement) return base::forward_error(std::move(statement));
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
  if (!sequence) return base::forward_error(std::move(sequence));
  return std::optional(*sequence);
}


session::StoreResult<std::vector<core::CheckpointId>> load_checkpoint_ids(sqlite::Connection& connection,
                                                                         std::string_view session_id,
                                                                         std::string_view run_id) {
  auto statement = sqlite::prepare_statement(connection,
                                             "SELECT record FROM checkpoint_records\nWHERE session_id = ?1 AND run_id = "
                                             "?2\nORDER BY sequence_no ASC, created_at ASC, rowid ASC");
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_all(session_id, run_id); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  auto checkpoints = sqlite::collect_json_record_rows<context::AgentCheckpoint>(*statement);
  if (!checkpoints) return base::forward_error(std::move(checkpoints));
  std::vector<core::CheckpointId> ids;
  ids.reserve(checkpoints->size());
  for (auto& checkpoint : *checkpoints) ids.push_back(std::move(checkpoint.checkpoint_id));
  return ids;
}

session::StoreResult<std::uint64_t> count_deferred_tools(sqlite::Connection& connection, std::string_view session_id,
                                                         std::string_view run_id) {
  auto statement = sqlite::prepare_statement(
      connection, "SELECT COUNT(*) FROM deferred_tool_records WHERE session_id = ?1 AND run_id = ?2");
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_all(session_id, run_id); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  auto row = statement->step();
  if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
  auto count = *row ? statement->integer(0) : sqlite::Result<std::int64_t>(std::unexpected(sqlite::Error::no_rows()));
  if (!count) return std::unexpected(sqlite::map_sqlite_session_error(std::move(count.error())));
  return sqlite::checked_unsigned(*count);
}

session::StoreResult<std::uint64_t> count_pending_approvals(sqlite::Connection& connection,
                                                            std::string_view session_id, std::string_view run_id) {
  auto statement = sqlite::prepare_statement(
      connection, "SELECT record FROM approval_records WHERE session_id = ?1 AND run_id = ?2");
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_all(session_id, run_id); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  auto approvals = sqlite::collect_json_record_rows<session::ApprovalRecord>(*statement);
  if (!approvals) return base::forward_error(std::move(approvals));
  return static_cast<std::uint64_t>(std::ranges::count_if(
      *approvals, [](const auto& approval) { return approval.status == session::ApprovalStatus::pending; }));
}

}  // namespace quorvantis::storage::trace_helpers
