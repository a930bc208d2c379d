#pragma once
// The rows whose text one connection knows without reading them: a row it wrote (or read and found
// to be a text it holds) holds that text until something changes the row. The engine tells the
// connection of every row it changes itself (the update hook, by table and row id) and of every
// rollback, and any other connection's commit, in this process or another, moves the file's data
// version; a checkpoint that truncates the log moves it too. So a row's text is proven while none
// of these happened since it was written; otherwise the row is read as ever.
//
// Only the tables named here are watched, and a proof holds only while their rows change through
// statements the update hook sees: they are rowid tables, and this program writes them with
// INSERT, UPDATE and upserts alone (a row a REPLACE drops, or a DELETE without WHERE that empties
// the table at once, tells no hook).
//
// The texts are the kept texts' own, held weakly: nothing here keeps a text alive, and a proof ends
// with its text. The connection's owner uses it from one thread at a time, under the connection's
// lock, as the connection itself.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "quorvantis/base/large_buffer.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvantis::storage::sqlite {

enum class ProvenTable { checkpoint_records, session_records };
inline constexpr std::size_t kProvenTables = 2;

class RowProofs {
 public:
  // Watches `db` from now on; the hooks go with the object, which must go before the connection
  // closes.
  explicit RowProofs(sqlite3* db);
  RowProofs(const RowProofs&) = delete;
  RowProofs& operator=(const RowProofs&) = delete;
  ~RowProofs();

  // How many rows of `table` this connection changed so far: given to `prove_changed` after a
  // statement, it tells which row the statement wrote.
  std::uint64_t changes(ProvenTable table) const { return tables_[index(table)].changes; }

  // The row `rowid` of `table`, under the key `key`, holds `text` byte for byte, as this
  // connection sees it now.
  void prove(ProvenTable table, std::int64_t rowid, std::string key, const std::shared_ptr<const base::LargeString>& text);
  // The same for the one row a statement wrote, when it changed exactly one row of `table` since
  // `changes` counted `before`; nothing otherwise.
  void prove_changed(ProvenTable table, std::uint64_t before, std::string key,
                     const std::shared_ptr<const base::LargeString>& text);

  // The text row `rowid` of `table` is proven to hold under `key`, or null. The caller holds the
  // snapshot it reads in (a transaction, or a statement of it still stepping).
  std::shared_ptr<const base::LargeString> text_of_row(ProvenTable table, std::int64_t rowid, std::string_view key);
  // The text the row stored under `key` is proven to hold, or null.
  std::shared_ptr<const base::LargeString> text_of_key(ProvenTable table, std::string_view key);

  // The proofs held, for tests.
  std::size_t size() const;

 private:
  struct Proof {
    std::string key;
    std::weak_ptr<const base::LargeString> text;
  };
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
  };
  struct Table {
    std::unordered_map<std::int64_t, Proof> by_row;
    std::unordered_map<std::string, std::int64_t, KeyHash, std::equal_to<>> by_key;
    std::uint64_t changes = 0;
    std::int64_t last_row = 0;  // the row changed last
  };

  static std::size_t index(ProvenTable table) { return static_cast<std::size_t>(table); }
  // The engine's hooks; `long long` is its sqlite3_int64.
  static void row_changed(void* proofs, int operation, const char* database, const char* table, long long rowid);
  static void rolled_back(void* proofs);

  void forget(Table& table, std::int64_t rowid);
  void forget_all();
  // Whether the proofs still hold: false (and none kept) once the data version moved since they
  // were taken, or when it cannot be read.
  bool still_current();
  std::shared_ptr<const base::LargeString> live_text(Table& table, std::int64_t rowid, std::string_view key);

  sqlite3* db_;
  sqlite3_stmt* data_version_ = nullptr;
  std::optional<std::int64_t> version_;  // the data version every proof was taken at
  Table tables_[kProvenTables];
  std::size_t sweep_at_;
};

}  // namespace quorvantis::storage::sqlite
