#pragma once
// Small reads shared by the stream operations and the compact traces.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "quorvantis/core/ids.hpp"

#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::trace_helpers {

// The highest stored stream sequence of a run; none without stream rows.
session::StoreResult<std::optional<std::uint64_t>> latest_stream_sequence(sqlite::Connection& connection,
                                                                          std::string_view session_id,
                                                                          std::string_view run_id);

// The run's checkpoint ids: by sequence, then creation time, then insertion order.
session::StoreResult<std::vector<core::CheckpointId>> load_checkpoint_ids(sqlite::Connection& connection,
                                                                         std::string_view session_id,
                                                                         std::string_view run_id);
session::StoreResult<std::uint64_t> count_deferred_tools(sqlite::Connection& connection, std::string_view session_id,
                                                         std::string_view run_id);
session::StoreResult<std::uint64_t> count_pending_approvals(sqlite::Connection& connection,
                                                            std::string_view session_id, std::string_view run_id);

}  // namespace quorvantis::storage::trace_helpers
