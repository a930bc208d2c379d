#pragma once
// A thin RAII layer over the SQLite C API: connections opened the one way the store opens them,
// prepared statements with numbered parameters, and the driver's own error value.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <memory>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "quorvantis/async/after_fork.hpp"
#include "quorvantis/base/large_buffer.hpp"
#include "quorvantis/base/poisonable_mutex.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorvantis::storage {
class KeptRecordTexts;
}  // namespace quorvantis::storage

namespace quorvantis::storage::sqlite {

// Read-write, created when missing, URI names, no engine-side connection mutex (our own mutex
// serialises every use of a connection).
inline constexpr int kOpenFlags = 0x8046;
inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{5000};
// The longest sleep between two tries on a locked database. The engine's own handler sleeps up to
// 100 ms, and a writer kept out by a run of short transactions (a maintenance pass working in
// batches) could then miss every gap between them.
inline constexpr std::chrono::microseconds kBusyRetryCap{250};
// A commit that leaves the write-ahead log at this many frames or more asks the connection's
// checkpointer for a pass (see wal_checkpointer.hpp; the engine's own checkpoint starts at the
// same size, 1000 pages).
inline constexpr int kWalCheckpointFrames = 1000;
// A commit that leaves the log this long waits for a pass that began after it: the writers have
// outrun the checkpointer.
inline constexpr int kWalCommitWaitFrames = kWalCheckpointFrames * 3 / 2;
// The longest such a wait lasts, whatever holds the pass up.
inline constexpr std::chrono::milliseconds kWalCommitWaitLimit{1000};
// How long a pass tries to restart the log while writers or readers are inside it, and how long it
// sleeps between two tries.
inline constexpr std::chrono::milliseconds kWalCheckpointWait{100};
inline constexpr std::chrono::milliseconds kWalRestartRetry{1};
// After a wait that readers outstayed, the log grows by this many frames before the next wait.
inline constexpr int kWalCheckpointRetryFrames = 100;
// With no commit for this long, the writers have paused: a log that has not started anew is
// truncated.
inline constexpr std::chrono::milliseconds kWalQuietPeriod{50};
// A log that starts anew is cut back to this size at its first commit, so a log that one long
// reader made grow does not keep its size on disk after the reader has gone.
inline constexpr std::int64_t kWalSizeLimit = 4 << 20;

inline constexpr std::string_view kNoRows = "Query returned no rows";
inline constexpr std::string_view kIntegralRange = "out of range integral type conversion attempted";
inline constexpr std::string_view kEmptyPath =
    "unable to open database file: the path is empty; name a file, or open an in-memory store";

// A failure of the driver: an engine result code with the engine's message for the failed call,
// or one of the driver's own failures (no row, a column of the wrong type, a number out of range).
class Error {
 public:
  // `code` is the extended result code; 0 for the driver's own failures.
  Error(int code, std::string message) : code_(code), message_(std::move(message)) {}

  static Error no_rows() { return {0, std::string(kNoRows)}; }
  static Error integral_range() { return {0, std::string(kIntegralRange)}; }
  static Error column_type(int index, std::string_view name, std::string_view found);

  int code() const { return code_; }
  int primary_code() const { return code_ & 0xff; }
  bool engine() const { return code_ != 0; }
  // The engine's message, or the driver's description.
  const std::string& display() const { return message_; }

  bool operator==(const Error&) const = default;

 private:
  int code_;
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

// A bound parameter value.
using Value = std::variant<std::nullptr_t, std::int64_t, std::string_view>;
// The values of ?1, ?2, ... in order. The binding templates only gather their arguments into one,
// so the binding itself is compiled once, not once per list of argument types.
using ValueList = std::initializer_list<Value>;

// A value whose text, if any, is its own memory, so it may be bound in place (see
// `Statement::Binding::InPlace`): one converted through a temporary string would be gone before
// the step.
template <class T>
concept OwnText = !std::is_class_v<T> || std::is_same_v<T, std::string> || std::is_same_v<T, base::LargeString> ||
                  std::is_same_v<T, std::string_view> || std::is_same_v<T, Value>;

// Checked conversion of an unsigned count, sequence or bound to a signed column value.
Result<std::int64_t> to_sql_integer(std::uint64_t value);
// Checked conversion of a stored column value back to an unsigned one.
Result<std::uint64_t> from_sql_integer(std::int64_t value);

class Connection;
class RowProofs;
class WalCheckpointer;

// One prepared statement; parameters are numbered from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  // How a bound text is held: copied by the engine, or read in place from the caller's memory,
  // which must then stay alive and unchanged until the statement is reset.
  enum class Binding { Copied, InPlace };

  Result<void> bind(int index, const Value& value, Binding binding = Binding::Copied);
  // Binds the values to ?1, ?2, ... in order.
  template <class... Args>
  Result<void> bind_all(const Args&... values) {
    return bind_values({Value(values)...}, Binding::Copied);
  }
  // As `bind_all`, the texts read in place (see `Binding::InPlace`).
  template <OwnText... Args>
  Result<void> bind_all_in_place(const Args&... values) {
    return bind_values({Value(values)...}, Binding::InPlace);
  }
  // Binds `values` to ?1, ?2, ... in order; the first failure ends it.
  Result<void> bind_values(ValueList values, Binding binding);

  // True when a row is ready, false when the statement is done.
  Result<bool> step();
  // Runs to completion and returns the number of rows changed.
  Result<std::int64_t> execute();
  void reset();

  bool is_null(int column) const;
  Result<std::string> text(int column) const;
  // The text in place, without a copy: valid until the statement steps or resets.
  Result<std::string_view> text_view(int column) const;
  Result<std::optional<std::string>> optional_text(int column) const;
  Result<std::int64_t> integer(int column) const;
  Result<std::optional<std::int64_t>> optional_integer(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
  Error type_error(int column) const;

  sqlite3* connection_;
  sqlite3_stmt* statement_;
};

// One open database connection; closed when the object goes.
class Connection {
 public:
  // Opens a file (or a "file:" URI) with the store's flags, extended result codes and a 5000 ms
  // busy timeout.
  static Result<Connection> open(const std::string& path);
  // A private, empty in-memory database.
  static Result<Connection> open_in_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // A statement that finds the database locked by another connection tries again, every
  // `kBusyRetryCap` at the longest, until `timeout` has passed; then it fails as busy.
  Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Hands the write-ahead log's checkpoints to a checkpointer of this connection's own (see
  // wal_checkpointer.hpp), so no commit of it runs one; without it the engine checkpoints passively
  // at the commit that passes 1000 frames. Nothing for a private database.
  void checkpoint_in_background();
  // The database file's full path; empty for a private database.
  std::string file_path() const;
  // The checkpointer, once started.
  const WalCheckpointer* checkpointer() const { return busy_ ? busy_->checkpointer.get() : nullptr; }

  // Runs every statement of `sql` in order.
  Result<void> execute_batch(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The statement of `sql`, prepared on its first use and kept with the connection, so a statement
  // run once per row is prepared once. It comes reset with no values bound; the caller finishes
  // with it (runs it to the end, or resets it) before it asks for the same text again.
  Result<Statement*> cached(std::string_view sql);
  // Prepares, binds and runs one statement; returns the number of rows changed.
  template <class... Args>
  Result<std::int64_t> execute(std::string_view sql, const Args&... values) {
    return execute_values(sql, {Value(values)...});
  }
  Result<std::int64_t> execute_values(std::string_view sql, ValueList values);

  // The writers of this process that found this connection's file locked: a count that grows by
  // one each time one of them tries again (0 and never growing for a private database). A long
  // pass compares it with the count when its transaction began to end the transaction early.
  std::uint64_t lock_waits() const;
  // Wakes this process's writers waiting for the file's write lock at once, instead of at their
  // next try; called when a write transaction has ended.
  void wake_lock_waiters() const;

  // What `lock_waits` counts, one for each file (see sqlite.cpp).
  struct FileWriters;

  std::int64_t changes() const;
  // The row id of the last row this connection inserted.
  std::int64_t last_insert_rowid() const;
  // False while a transaction is open.
  bool autocommit() const;
  sqlite3* handle() const { return db_; }
  // Whether this process was forked since the connection opened. A connection must not cross a
  // fork: the child lets it go without closing it (its parent's threads may be inside it, and a
  // close would act on the file the parent still uses).
  bool crossed_fork() const { return opened_in_ != async::fork_generation(); }

  // What the store over this connection keeps of its rows (see kept/record_texts.hpp): given once by the
  // storage before it shares the connection, and let go with it; none for a bare connection.
  KeptRecordTexts* kept_texts() const { return kept_texts_.get(); }
  // With the texts, the connection starts to watch which rows still hold the texts it wrote (see
  // row_proofs.hpp).
  void keep_texts(std::shared_ptr<KeptRecordTexts> texts);
  // The rows whose texts this connection knows unread; none before `keep_texts`.
  RowProofs* row_proofs() const { return proofs_.get(); }

 private:
  explicit Connection(sqlite3* db);
  Error last_error() const;

  struct BusyWait {
    std::chrono::steady_clock::duration timeout{};
    std::chrono::steady_clock::time_point started{};
    // Shared by every connection of this process to the same file.
    std::shared_ptr<FileWriters> writers;
    // Set by `checkpoint_in_background`; told of each commit.
    std::shared_ptr<WalCheckpointer> checkpointer;
  };
  // The engine's busy handler of `set_busy_timeout`.
  static int wait_while_busy(void* wait, int count);
  // The engine's hook after each commit in WAL mode, in place of its own checkpoint.
  static int log_committed(void* wait, sqlite3* db, const char* name, int frames);
  // Stops the checkpointer before the connection closes.
  void stop_checkpointer();
  // Closes the connection (or, in a process forked since it opened, lets it go); null after.
  void close();

  sqlite3* db_;
  // The statements of `cached` (see sqlite.cpp); made on first use.
  struct StatementCache;
  std::unique_ptr<StatementCache> cache_;
  // Where the engine's busy handler keeps the current wait; it stays put while the connection moves.
  std::unique_ptr<BusyWait> busy_;
  std::shared_ptr<KeptRecordTexts> kept_texts_;
  std::unique_ptr<RowProofs> proofs_;
  std::uint64_t opened_in_ = async::fork_generation();
};

// The engine's error for the connection's last failed call.
Error engine_error(sqlite3* db, int code);

inline constexpr std::string_view kCrossedFork =
    "this process was forked after the store was opened, and a store's connection cannot cross a fork: "
    "open the store again in this process";

// A connection behind a mutex that poisons itself for good when its guard is released while an
// exception unwinds: whatever the failing task left half done stays out of reach. A process forked
// since it was made asks `crossed_fork` before it locks (the parent's threads may hold the lock for
// good there) and refuses, with `kCrossedFork` as its text.
class SharedConnection : public base::PoisonableMutex<Connection> {
 public:
  explicit SharedConnection(Connection connection) : PoisonableMutex(std::move(connection)) {}
  bool crossed_fork() const { return made_in_ != async::fork_generation(); }

 private:
  std::uint64_t made_in_ = async::fork_generation();
};

}  // namespace quorvantis::storage::sqlite
