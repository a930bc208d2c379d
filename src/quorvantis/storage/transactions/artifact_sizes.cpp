#include "quorvantis/storage/transactions/artifact_sizes.hpp"

#include <vector>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"
#include "quorvantis/storage/transactions/background_terminal.hpp"

namespace quorvantis::storage::background {

namespace {

// The live artifacts of the quota sum, from the expiry index alone: it holds the namespace, the
// expiry and the reference, and every index entry carries its row id.
constexpr std::string_view kLiveArtifactRows =
    "SELECT rowid, artifact_ref, expires_at FROM background_subagent_artifacts "
    "INDEXED BY ix_background_subagent_artifact_expiry "
    "WHERE namespace_id = ?1 AND artifact_ref != ?2 AND expires_at > ?3";

struct Unsized {
  std::int64_t rowid;
  std::uint64_t identity;
  std::string artifact_ref;
};

}  // namespace

std::uint64_t ArtifactSizes::identity_of(std::string_view artifact_ref, std::string_view expires_at) {
  const std::hash<std::string_view> hash;
  return hash(artifact_ref) * 0x9e3779b97f4a7c15ULL ^ hash(expires_at);
}

session::StoreResult<std::uint64_t> ArtifactSizes::live_bytes(sqlite::Connection& connection,
                                                              std::string_view namespace_id,
                                                              std::string_view artifact_ref, base::Timestamp now) {
  const std::lock_guard lock(mutex_);
  auto found = namespaces_.find(namespace_id);
  if (found == namespaces_.end()) found = namespaces_.emplace(std::string(namespace_id), Namespace{}).first;
  auto& kept = found->second;
  const auto pass = ++kept.sums;

  const auto now_text = format_column_time(now);
  auto cached = connection.cached(kLiveArtifactRows);
  if (!cached) return std::unexpected(sqlite::map_sqlite_session_error(std::move(cached.error())));
  auto& rows = **cached;
  sqlite::detail::ResetOnExit reset{rows};
  if (auto bound = rows.bind_all_in_place(namespace_id, artifact_ref, std::string_view(now_text)); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  std::uint64_t total = 0;
  std::size_t live = 0;
  std::vector<Unsized> unsized;
  for (;; ++live) {
    auto row = rows.step();
    if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
    if (!*row) break;
    auto rowid = rows.integer(0);
    auto ref = rows.text_view(1);
    auto expires_at = rows.text_view(2);
    if (!rowid) return std::unexpected(sqlite::map_sqlite_session_error(std::move(rowid.error())));
    if (!ref) return std::unexpected(sqlite::map_sqlite_session_error(std::move(ref.error())));
    if (!expires_at) return std::unexpected(sqlite::map_sqlite_session_error(std::move(expires_at.error())));
    const auto identity = identity_of(*ref, *expires_at);
    const auto size = kept.sizes.find(*rowid);
    if (size != kept.sizes.end() && size->second.identity == identity) {
      size->second.seen = pass;
      total = base::saturating_add(total, size->second.bytes);
    } else {
      unsized.push_back({*rowid, identity, std::string(*ref)});
    }
  }
  rows.reset();  // the walk's read ends before the unsized artifacts are loaded
  for (const auto& row : unsized) {
    auto stored = load_artifact_row(connection, row.artifact_ref);
    if (!stored) return base::forward_error(std::move(stored));
    if (!*stored) continue;
    const auto bytes = (*stored)->size_bytes;
    total = base::saturating_add(total, bytes);
    kept.sizes.insert_or_assign(row.rowid, Size{row.identity, bytes, pass});
  }
  // Forget the artifacts that are gone or no longer live, once there are any.
  if (kept.sizes.size() > live) std::erase_if(kept.sizes, [&](const auto& entry) { return entry.second.seen != pass; });
  return total;
}

void ArtifactSizes::stage(std::string namespace_id, std::string_view artifact_ref, std::int64_t rowid,
                          std::string_view expires_at, std::uint64_t size_bytes) {
  const std::lock_guard lock(mutex_);
  staged_ = Staged{std::move(namespace_id), rowid, Size{identity_of(artifact_ref, expires_at), size_bytes, 0}};
}

void ArtifactSizes::settle(bool committed) {
  const std::lock_guard lock(mutex_);
  auto staged = std::exchange(staged_, std::nullopt);
  if (!committed || !staged) return;
  auto found = namespaces_.find(staged->namespace_id);
  if (found == namespaces_.end()) found = namespaces_.emplace(std::move(staged->namespace_id), Namespace{}).first;
  auto& kept = found->second;
  staged->size.seen = kept.sums;
  kept.sizes.insert_or_assign(staged->rowid, staged->size);
}

}  // namespace quorvantis::storage::background
