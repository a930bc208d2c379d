#pragma once
// The SQLite stream archive: a finished run's raw stream records, the display messages projected
// from them and each display scope's latest snapshot. Writes are idempotent and position-exact: an
// equal item at its position is a no-op, a different one a conflict. A thin handle on a storage's
// shared connection; it keeps nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/storage/storage.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::storage {

// A display message as the archive and the run evidence commit both store it: wrapped in a
// display replay event of its own sequence, written at the message's own time.
struct DisplayMessageRow {
  stream::ReplayEvent event;
  std::int64_t sequence_no = 0;
  std::string record;
  std::string created_at;
};
// The failure is the conversion or encoding message.
std::expected<DisplayMessageRow, std::string> display_message_row(const stream::ReplayScope& scope,
                                                                  stream::DisplayMessage message);

class SqliteStreamArchive final : public stream::StreamArchive {
 public:
  explicit SqliteStreamArchive(ConnectionHandle connection) : connection_(std::move(connection)) {}

  // A new, private, fully migrated database.
  static stream::ReplayResult<SqliteStreamArchive> in_memory();
  stream::ReplayResult<ConnectionGuard> archive_lock() const { return lock_replay_connection(connection_); }

  stream::ReplayTask<void> append_raw_records(const core::SessionId& session_id, const core::RunId& run_id,
                                              std::vector<stream::AgentStreamRecord> records) override;
  stream::ReplayTask<std::vector<stream::AgentStreamRecord>> replay_raw_after(
      core::SessionId session_id, core::RunId run_id, std::optional<stream::ReplayCursor> cursor) override;
  stream::ReplayTask<void> append_display_messages(stream::ReplayScope scope,
                                                   std::vector<stream::DisplayMessage> messages) override;
  stream::ReplayTask<std::vector<stream::DisplayMessage>> replay_display_after(
      const stream::ReplayScope& scope, std::optional<stream::ReplayCursor> cursor) override;
  stream::ReplayTask<void> append_snapshot(stream::ReplayScope scope, stream::ReplaySnapshot snapshot) override;
  stream::ReplayTask<std::optional<stream::ReplaySnapshot>> latest_snapshot(const stream::ReplayScope& scope) override;
  stream::ReplayTask<std::optional<std::pair<stream::ReplayCursor, stream::ReplayCursor>>> cursor_range(
      const stream::ReplayScope& scope) override;

 private:
  ConnectionHandle connection_;
};

}  // namespace quorvantis::storage
