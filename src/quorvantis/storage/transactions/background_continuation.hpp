#pragma once
// The checks of a continuation run that carries a finished background result into its parent
// session: the stored admission receipt of a repeat, the artifact content of an out-of-line
// result, and whether an admission receipt answers the request it is held against. Runs on the
// locked connection inside the caller's open transaction.

#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/base/time.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/background_subagent_store.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::background {

// The receipt stored under the key, as stored; another fingerprint under the key is the
// idempotency-conflict kind with the key.
session::StoreResult<std::optional<session::RunAdmissionReceipt>> load_run_admission_receipt(
    sqlite::Connection& connection, std::string_view namespace_id, std::string_view idempotency_key,
    std::string_view command_fingerprint);
// None for an inline result; the checked content of the attempt's artifact otherwise.
session::StoreResult<std::optional<std::string>> continuation_artifact_content(
    sqlite::Connection& connection, const session::BackgroundSubagentRecord& attempt, base::Timestamp now);
// The receipt's run is the requested one, its lease the requested admission's, and the cause fits both.
bool continuation_receipt_matches_request(const session::BackgroundSubagentRecord& attempt,
                                          const session::AcquireBackgroundSubagentContinuation& request,
                                          const session::RunAdmissionReceipt& receipt);

}  // namespace quorvantis::storage::background
