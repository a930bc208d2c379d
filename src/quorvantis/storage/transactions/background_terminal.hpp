#pragma once
// The one move of a background attempt from an active status to its terminal outcome, and the
// fingerprint that freezes that outcome: a repeat of the same commit succeeds without writing, any
// other outcome for a finished attempt is refused, whatever delivery or retention did since. Runs
// on the locked connection inside the caller's open transaction.

#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"
#include "quorvantis/storage/transactions/artifact_sizes.hpp"

namespace quorvantis::storage::background {

inline constexpr std::string_view kArtifactIntegrity = "background-subagent artifact failed integrity validation";

// Checks the stored attempt, the owner, the artifact and the quota, then writes the record, its
// artifact and its fingerprint; a repeat of a committed outcome returns the stored record. The
// quota sum takes the live artifacts' sizes from `sizes` and stages a new artifact's there.
session::StoreResult<session::BackgroundSubagentRecord> commit_background_terminal_transaction(
    sqlite::Connection& connection, session::BackgroundSubagentRecord record,
    const std::optional<session::BackgroundSubagentArtifact>& artifact,
    const std::optional<session::BackgroundArtifactQuota>& quota, base::Timestamp now, ArtifactSizes& sizes);
// The stored attempt has no delivery, retention or suppression yet and the terminal record keeps
// its trace and does not move `updated_at` back.
bool valid_background_terminal_base(const session::BackgroundSubagentRecord& stored,
                                    const session::BackgroundSubagentRecord& record);
session::StoreResult<std::string> background_terminal_fingerprint(
    const session::BackgroundSubagentRecord& record, const std::optional<session::BackgroundSubagentArtifact>& artifact);
// The stored fingerprint, or the one rebuilt for an attempt finished before fingerprints were kept
// (none when it can no longer be rebuilt).
session::StoreResult<std::optional<std::string>> persisted_background_terminal_fingerprint(
    sqlite::Connection& connection, const session::BackgroundSubagentRecord& stored);
session::StoreResult<void> save_background_terminal_fingerprint(sqlite::Connection& connection,
                                                                const session::BackgroundSubagentRecord& record,
                                                                std::string_view fingerprint);
// The artifact row under `artifact_ref`, decoded; none without a row.
session::StoreResult<std::optional<session::BackgroundSubagentArtifact>> load_artifact_row(
    sqlite::Connection& connection, std::string_view artifact_ref);

}  // namespace quorvantis::storage::background
