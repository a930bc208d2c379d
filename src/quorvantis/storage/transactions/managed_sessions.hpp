#pragma once
// The blocking bodies of the managed-session operations: idempotent create and update, the
// deletion fence, the tombstones and the continuation fence. Each runs on the caller's locked
// connection; the writing ones inside one immediate transaction the caller opened, and never
// begin or end one themselves. A command's first success stores a receipt with the session as it
// left it; a repeat gets that snapshot back and changes nothing. With publications, the change,
// its receipt and its host events are written in that one transaction, and the session records
// the instant the events carry.

#include <cstdint>
#include <string>
#include <vector>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::managed {

using Publications = std::vector<session::PendingHostEventPublication>;

struct CreateSession {
  session::SessionRecord record;
  std::string idempotency_key;
  std::string command_fingerprint;
  Publications publications;
};

struct UpdateSession {
  session::UpdateManagedSession command;
  std::string command_fingerprint;
  Publications publications;
};

struct AcquireDeletionFence {
  std::string session_id;
  std::uint64_t expected_revision = 0;
  std::string fence_id;
  std::string requested_by;
  std::string idempotency_key;
  std::string command_fingerprint;
};

// The tombstone that completes a deletion under the receipt its fence acquisition stored.
struct IdempotentTombstone {
  std::string session_id;
  std::string fence_id;
  std::string idempotency_key;
  std::string command_fingerprint;
  Publications publications;
};

session::StoreResult<session::SessionRecord> create_session(sqlite::Connection& connection, const base::Clock& clock,
                                                            const CreateSession& command);
session::StoreResult<session::SessionRecord> update_session(sqlite::Connection& connection, const base::Clock& clock,
                                                            const UpdateSession& command);
session::StoreResult<session::SessionRecord> acquire_deletion_fence(sqlite::Connection& connection,
                                                                    const base::Clock& clock,
                                                                    const AcquireDeletionFence& command);
// Needs no receipt and writes none; a repeat with the same fence id writes nothing.
session::StoreResult<session::SessionRecord> tombstone_session(sqlite::Connection& connection,
                                                               const base::Clock& clock,
                                                               const std::string& session_id,
                                                               const std::string& fence_id);
session::StoreResult<session::SessionRecord> tombstone_session_idempotent(sqlite::Connection& connection,
                                                                          const base::Clock& clock,
                                                                          const IdempotentTombstone& command);
// Reads only; a session of another namespace is reported as missing.
session::StoreResult<session::SessionContinuationFence> continuation_fence(sqlite::Connection& connection,
                                                                           const std::string& namespace_id,
                                                                           const std::string& session_id);

}  // namespace quorvantis::storage::managed
