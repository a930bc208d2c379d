#pragma once
// The store's stream records of a run and the run's stream cursor.

#include <cstdint>
#include <optional>
#include <vector>

#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/store/future.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::session {

class StreamRecordStore {
 public:
  virtual ~StreamRecordStore() = default;

  virtual StoreFuture<void> append_stream_records(const core::SessionId& session_id, const core::RunId& run_id,
                                                  std::vector<stream::AgentStreamRecord> records) = 0;
  // In sequence order.
  virtual StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records(const core::SessionId& session_id,
                                                                                   const core::RunId& run_id) = 0;
  // The records of `replay_stream_records` after `after_sequence` (all of them without one).
  virtual StoreFuture<std::vector<stream::AgentStreamRecord>> replay_stream_records_after(
      const core::SessionId& session_id, const core::RunId& run_id, std::optional<std::uint64_t> after_sequence);
  virtual StoreFuture<void> save_stream_cursor(const core::SessionId& session_id, const core::RunId& run_id,
                                               StreamCursorRef cursor) = 0;
};

}  // namespace quorvantis::session
