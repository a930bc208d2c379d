#pragma once
// The store's session records: saving, loading and listing sessions and the state kept beside them.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/run_status.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

// An absent field does not filter.
struct SessionFilter {
  std::optional<SessionStatus> status{};
  std::optional<std::size_t> limit{};
  std::optional<std::string> profile{};
  std::optional<std::string> workspace{};

  bool operator==(const SessionFilter&) const = default;
};

struct SessionPageKey {
  base::Timestamp updated_at{};
  core::SessionId session_id{};

  bool operator==(const SessionPageKey&) const = default;
};

struct SessionPageQuery {
  std::optional<SessionPageKey> after{};
  std::size_t limit = 0;

  bool operator==(const SessionPageQuery&) const = default;
};

// Newest update first, ties by session id descending.
struct SessionPage {
  std::vector<SessionRecord> sessions{};
  std::optional<SessionPageKey> next_key{};
  bool has_more = false;

  bool operator==(const SessionPage&) const = default;
};

class SessionRecordStore {
 public:
  virtual ~SessionRecordStore() = default;

  virtual StoreFuture<void> save_session(SessionRecord record) = 0;
  virtual StoreFuture<SessionRecord> load_session(const core::SessionId& session_id) = 0;
  // Most recently updated first.
  virtual StoreFuture<std::vector<SessionRecord>> list_sessions(SessionFilter filter) = 0;
  virtual StoreFuture<SessionPage> list_session_page(SessionPageQuery query) = 0;
  virtual StoreFuture<void> update_session_status(const core::SessionId& session_id, SessionStatus status) = 0;
  virtual StoreFuture<void> save_context_state(const core::SessionId& session_id, context::ResumableState state) = 0;
  virtual StoreFuture<void> save_environment_state(const core::SessionId& session_id,
                                                   EnvironmentStateRef environment_state) = 0;
};

}  // namespace quorvantis::session
