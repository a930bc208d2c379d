#include "quorvantis/storage/migrations.hpp"

// The data hooks of the migrations that rewrite stored rows. Their names are part of their
// migrations' checksums; their work lands with the rewrites they perform.

namespace quorvantis::storage::migrations {

StoreResult<void> backfill_namespaced_evidence_tables(sqlite::Connection&) { return {}; }

StoreResult<void> backfill_display_message_records(sqlite::Connection&) { return {}; }

StoreResult<void> backfill_run_evidence_digests(sqlite::Connection&) { return {}; }

StoreResult<void> rewrite_session_and_run_provenance_v2(sqlite::Connection&) { return {}; }

}  // namespace quorvantis::storage::migrations
