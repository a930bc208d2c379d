#pragma once
// The store's run records: appending, loading, listing and paging a session's runs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

inline constexpr std::size_t kMaxStablePageLimit = 200;

// One page of a session's runs, newest first. Built only through `create`.
class RunPageQuery {
 public:
  // Accepts a limit from 1 to 200.
  static StoreResult<RunPageQuery> create(std::optional<std::uint64_t> before_sequence, std::size_t limit);

  // Only runs with a smaller per-session sequence number.
  std::optional<std::uint64_t> before_sequence() const { return before_sequence_; }
  std::size_t limit() const { return limit_; }

  bool operator==(const RunPageQuery&) const = default;

 private:
  RunPageQuery(std::optional<std::uint64_t> before_sequence, std::size_t limit)
      : before_sequence_(before_sequence), limit_(limit) {}
  std::optional<std::uint64_t> before_sequence_;
  std::size_t limit_;
};

struct RunPage {
  // Highest sequence number first.
  std::vector<RunRecord> runs{};
  // The last run's sequence number; for an empty page the query's own `before_sequence`.
  std::optional<std::uint64_t> next_key{};
  bool has_more = false;

  bool operator==(const RunPage&) const = default;
};

class RunRecordStore {
 public:
  virtual ~RunRecordStore() = default;

  virtual StoreFuture<void> append_run(RunRecord record) = 0;
  virtual StoreFuture<RunRecord> load_run(const core::SessionId& session_id, const core::RunId& run_id) = 0;
  // By per-session sequence number.
  virtual StoreFuture<std::vector<RunRecord>> list_runs(const core::SessionId& session_id) = 0;
  // Highest sequence number first.
  virtual StoreFuture<std::vector<RunRecord>> list_recent_runs(const core::SessionId& session_id,
                                                               std::size_t limit) = 0;
  virtual StoreFuture<RunPage> list_run_page(const core::SessionId& session_id, const RunPageQuery& query) = 0;
  virtual StoreFuture<void> update_run_status(const core::SessionId& session_id, const core::RunId& run_id,
                                              DurableRunStatus status, std::optional<std::string> output_preview) = 0;
};

}  // namespace quorvantis::session
