#include "quorvantis/storage/sqlite/row_proofs.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

namespace quorvantis::storage::sqlite {

namespace {

constexpr const char* kTableNames[kProvenTables] = {"checkpoint_records", "session_records"};
// Proofs whose texts went are swept out once this many are held, then once twice as many as were
// left; past kMaxProofs all go (a store with that many rows in flight reads them again).
constexpr std::size_t kFirstSweep = 256;
constexpr std::size_t kMaxProofs = 4096;

}  // namespace

RowProofs::RowProofs(sqlite3* db) : db_(db), sweep_at_(kFirstSweep) {
  sqlite3_update_hook(db_, &RowProofs::row_changed, this);
  sqlite3_rollback_hook(db_, &RowProofs::rolled_back, this);
}

RowProofs::~RowProofs() {
  sqlite3_update_hook(db_, nullptr, nullptr);
  sqlite3_rollback_hook(db_, nullptr, nullptr);
  sqlite3_finalize(data_version_);
}

void RowProofs::row_changed(void* data, int, const char* database, const char* table, long long rowid) {
  auto& proofs = *static_cast<RowProofs*>(data);
  for (std::size_t i = 0; i < kProvenTables; ++i) {
    if (std::strcmp(table, kTableNames[i]) != 0) continue;
    auto& watched = proofs.tables_[i];
    // A table of that name in another schema (a temporary one would hide the file's) has row ids
    // of its own: every proof goes.
    if (std::strcmp(database, "main") != 0) {
      proofs.forget_all();
    } else {
      proofs.forget(watched, rowid);
    }
    ++watched.changes;
    watched.last_row = rowid;
    return;
  }
}

void RowProofs::rolled_back(void* data) {
  // Whatever the transaction proved, and the rows it changed back, is no longer known.
  static_cast<RowProofs*>(data)->forget_all();
}

void RowProofs::forget(Table& table, std::int64_t rowid) {
  const auto found = table.by_row.find(rowid);
  if (found == table.by_row.end()) return;
  if (const auto key = table.by_key.find(found->second.key); key != table.by_key.end() && key->second == rowid) {
    table.by_key.erase(key);
  }
  table.by_row.erase(found);
}

void RowProofs::forget_all() {
  for (auto& table : tables_) {
    table.by_row.clear();
    table.by_key.clear();
  }
}

std::size_t RowProofs::size() const {
  std::size_t held = 0;
  for (const auto& table : tables_) held += table.by_row.size();
  return held;
}

bool RowProofs::still_current() {
  if (data_version_ == nullptr &&
      sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT, &data_version_, nullptr) !=
          SQLITE_OK) {
    sqlite3_finalize(data_version_);
    data_version_ = nullptr;
    forget_all();
    version_.reset();
    return false;
  }
  const bool read = sqlite3_step(data_version_) == SQLITE_ROW;
  const auto version = read ? std::optional(sqlite3_column_int64(data_version_, 0)) : std::nullopt;
  sqlite3_reset(data_version_);
  if (version && version == version_) return true;
  forget_all();
  version_ = version;
  return false;
}

void RowProofs::prove(ProvenTable table, std::int64_t rowid, std::string key,
                      const std::shared_ptr<const base::LargeString>& text) {
  if (!text) return;
  // Taken at the version this connection sees now: older proofs hold only at the same.
  (void)still_current();
  if (!version_) return;
  auto& watched = tables_[index(table)];
  forget(watched, rowid);
  if (const auto other = watched.by_key.find(key); other != watched.by_key.end()) forget(watched, other->second);
  if (size() >= sweep_at_) {
    for (auto& each : tables_) {
      for (auto proof = each.by_row.begin(); proof != each.by_row.end();) {
        const auto next = std::next(proof);
        if (proof->second.text.expired()) forget(each, proof->first);
        proof = next;
      }
    }
    if (size() >= kMaxProofs) forget_all();
    sweep_at_ = std::max(kFirstSweep, 2 * size());
  }
  auto [proof, added] = watched.by_row.emplace(rowid, Proof{.key = std::move(key), .text = text});
  watched.by_key.emplace(proof->second.key, rowid);
}

void RowProofs::prove_changed(ProvenTable table, std::uint64_t before, std::string key,
                              const std::shared_ptr<const base::LargeString>& text) {
  const auto& watched = tables_[index(table)];
  if (watched.changes != before + 1) return;
  prove(table, watched.last_row, std::move(key), text);
}

std::shared_ptr<const base::LargeString> RowProofs::live_text(Table& table, std::int64_t rowid, std::string_view key) {
  const auto found = table.by_row.find(rowid);
  if (found == table.by_row.end() || found->second.key != key) return nullptr;
  auto text = found->second.text.lock();
  if (!text) {
    forget(table, rowid);
    return nullptr;
  }
  // Found: now the version it was taken at must still be the connection's.
  if (!still_current()) return nullptr;
  return text;
}

std::shared_ptr<const base::LargeString> RowProofs::text_of_row(ProvenTable table, std::int64_t rowid,
                                                          std::string_view key) {
  return live_text(tables_[index(table)], rowid, key);
}

std::shared_ptr<const base::LargeString> RowProofs::text_of_key(ProvenTable table, std::string_view key) {
  auto& watched = tables_[index(table)];
  const auto found = watched.by_key.find(key);
  if (found == watched.by_key.end()) return nullptr;
  return live_text(watched, found->second, key);
}

}  // namespace quorvantis::storage::sqlite
