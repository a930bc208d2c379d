#include "quorvantis/storage/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <unistd.h>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/storage/sqlite/large_blocks.hpp"
#include "quorvantis/storage/sqlite/row_proofs.hpp"
#include "quorvantis/storage/sqlite/wal_checkpointer.hpp"

namespace quorvantis::storage::sqlite {

Error Error::column_type(int index, std::string_view name, std::string_view found) {
  return {0, fmt::format("invalid column type {} at index {} ({})", found, index, name)};
}

Result<std::int64_t> to_sql_integer(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(Error::integral_range());
  }
  return static_cast<std::int64_t>(value);
}

Result<std::uint64_t> from_sql_integer(std::int64_t value) {
  if (value < 0) return std::unexpected(Error::integral_range());
  return static_cast<std::uint64_t>(value);
}

namespace {

// The engine's "unable to open database file" names neither the file nor the reason; a person
// needs both to act on it. The engine's last system error is often that of its read-only retry
// ("No such file or directory" for a file it could not create), so a missing file is explained by
// its directory: missing, or not writable (the store also creates its log files there).
std::string cant_open_text(std::string_view message, std::string_view path, int system_errno) {
  std::string text = fmt::format("{} {:?}", message, path);
  if (system_errno == ENOENT && !path.starts_with("file:")) {
    auto directory = std::filesystem::path(path).parent_path();
    if (directory.empty()) directory = ".";
    std::error_code ignored;
    if (!std::filesystem::exists(directory, ignored)) {
      return text + fmt::format(": the directory {:?} does not exist", directory.string());
    }
    if (::access(directory.c_str(), W_OK) != 0) {
      const int cause = errno;
      return text + fmt::format(": {} (the directory {:?} cannot be written)",
                                std::error_code(cause, std::generic_category()).message(), directory.string());
    }
  }
  if (system_errno == 0) return text;
  return text + fmt::format(": {}", std::error_code(system_errno, std::generic_category()).message());
}

// A file the engine could open for reading only (a file the process may not write) fails at its
// first write, and the engine's text names neither the file nor why.
std::string read_only_text(std::string_view message, std::string_view path) {
  std::string text = fmt::format("{} {:?}", message, path);
  if (::access(std::string(path).c_str(), W_OK) == 0) return text;
  const int cause = errno;
  return text + fmt::format(": {} (the file cannot be written)", std::error_code(cause, std::generic_category()).message());
}

}  // namespace

Error engine_error(sqlite3* db, int code) {
  const int extended = db != nullptr ? sqlite3_extended_errcode(db) : code;
  // The connection's code can lag behind a failed step of a statement that was already reset;
  // the call's own code wins when they disagree on the primary code.
  const int chosen = (extended & 0xff) == (code & 0xff) ? extended : code;
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  if (message == nullptr) message = sqlite3_errstr(code);
  // A file the engine could not open or create once the connection was made (its log, a file
  // turned read-only since), or a file it may only read: the connection knows the file's name.
  const bool cant_open = (chosen & 0xff) == SQLITE_CANTOPEN;
  const bool read_only = (chosen & 0xff) == SQLITE_READONLY;
  const char* name = db != nullptr && (cant_open || read_only) ? sqlite3_db_filename(db, "main") : nullptr;
  if (name == nullptr || *name == '\0') return {chosen, message};
  if (read_only) return {chosen, read_only_text(message, name)};
  return {chosen, cant_open_text(message, name, sqlite3_system_errno(db))};
}

// ---- Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Result<void> Statement::bind_values(ValueList values, Binding binding) {
  int index = 0;
  for (const Value& value : values) {
    if (auto bound = bind(++index, value, binding); !bound) return bound;
  }
  return {};
}

Result<std::int64_t> Connection::execute_values(std::string_view sql, ValueList values) {
  auto statement = prepare(sql);
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_values(values, Statement::Binding::Copied); !bound) {
    return base::forward_error(std::move(bound));
  }
  return statement->execute();
}

Result<void> Statement::bind(int index, const Value& value, Binding binding) {
  const int code = std::visit(
      [&](const auto& v) -> int {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::nullptr_t>) {
          return sqlite3_bind_null(statement_, index);
        } else if constexpr (std::is_same_v<V, std::int64_t>) {
          return sqlite3_bind_int64(statement_, index, v);
        } else {
          return sqlite3_bind_text64(statement_, index, v.data(), v.size(),
                                     binding == Binding::InPlace ? SQLITE_STATIC : SQLITE_TRANSIENT, SQLITE_UTF8);
        }
      },
      value);
  if (code != SQLITE_OK) return std::unexpected(engine_error(connection_, code));
  return {};
}

Result<bool> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  auto error = engine_error(connection_, code);
  sqlite3_reset(statement_);
  return std::unexpected(std::move(error));
}

Result<std::int64_t> Statement::execute() {
  for (;;) {
    auto row = step();
    if (!row) return base::forward_error(std::move(row));
    if (!*row) break;
  }
  return sqlite3_changes64(connection_);
}

void Statement::reset() {
  sqlite3_reset(statement_);
  sqlite3_clear_bindings(statement_);
}

bool Statement::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

Error Statement::type_error(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  std::string_view found;
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_NULL: found = "NULL"; break;
    case SQLITE_INTEGER: found = "INTEGER"; break;
    case SQLITE_FLOAT: found = "REAL"; break;
    case SQLITE_BLOB: found = "BLOB"; break;
    default: found = "TEXT"; break;
  }
  return Error::column_type(column, name != nullptr ? name : "?", found);
}

Result<std::string> Statement::text(int column) const {
  auto view = text_view(column);
  if (!view) return base::forward_error(std::move(view));
  return std::string(*view);
}

Result<std::string_view> Statement::text_view(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return std::unexpected(type_error(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(statement_, column)));
}

Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (is_null(column)) return std::optional<std::string>{};
  auto value = text(column);
  if (!value) return base::forward_error(std::move(value));
  return std::optional<std::string>(std::move(*value));
}

Result<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return std::unexpected(type_error(column));
  return sqlite3_column_int64(statement_, column);
}

Result<std::optional<std::int64_t>> Statement::optional_integer(int column) const {
  if (is_null(column)) return std::optional<std::int64_t>{};
  auto value = integer(column);
  if (!value) return base::forward_error(std::move(value));
  return std::optional<std::int64_t>(*value);
}

// ---- Connection

// By text, looked up without a copy of it.
struct Connection::StatementCache {
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view sql) const noexcept { return std::hash<std::string_view>{}(sql); }
  };
  // Map nodes never move, so handed-out statements stay put.
  std::unordered_map<std::string, Statement, SqlHash, std::equal_to<>> statements;
};

// The connections of this process to one file, as writers: one kept out by the write lock counts
// each try in `waits` and sleeps on `ended` (woken when a write transaction of another connection
// ends, or after its retry step for a writer of another process).
struct Connection::FileWriters {
  std::atomic<std::uint64_t> waits{0};
  std::atomic<int> sleepers{0};
  std::mutex mutex;
  std::condition_variable ended;
  std::uint64_t generation = 0;  // write transactions ended, under `mutex`
};

namespace {

// One entry a file, by the engine's full name of it; a private database has none.
std::shared_ptr<Connection::FileWriters> file_writers_of(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return nullptr;
  // This process's: a forked child's connections share nothing with the ones it inherited.
  struct Files {
    std::mutex mutex;
    std::unordered_map<std::string, std::weak_ptr<Connection::FileWriters>> writers;
  };
  static async::PerProcess<Files> per_process;
  Files& known = *per_process.get();
  std::scoped_lock lock(known.mutex);
  auto& files = known.writers;
  std::erase_if(files, [](const auto& entry) { return entry.second.expired(); });
  auto& entry = files[name];
  auto writers = entry.lock();
  if (!writers) {
    writers = std::make_shared<Connection::FileWriters>();
    entry = writers;
  }
  return writers;
}

}  // namespace

Result<Connection> Connection::open(const std::string& path) {
  sqlite3* db = nullptr;
  // An empty name would give the engine's private temporary database, which keeps nothing once
  // the connection closes: a store that silently loses everything written to it.
  if (path.empty()) return std::unexpected(Error(SQLITE_CANTOPEN, std::string(kEmptyPath)));
  large_blocks::install();
  const int code = sqlite3_open_v2(path.c_str(), &db, kOpenFlags, nullptr);
  if (db != nullptr) large_blocks::opened();
  Connection connection(db);
  if (code != SQLITE_OK) {
    if ((code & 0xff) != SQLITE_CANTOPEN || db == nullptr) return std::unexpected(engine_error(db, code));
    return std::unexpected(Error(code, cant_open_text(sqlite3_errmsg(db), path, sqlite3_system_errno(db))));
  }
  sqlite3_extended_result_codes(db, 1);
  if (auto timeout = connection.set_busy_timeout(kDefaultBusyTimeout); !timeout) {
    return base::forward_error(std::move(timeout));
  }
  connection.busy_->writers = file_writers_of(db);
  return connection;
}

std::uint64_t Connection::lock_waits() const {
  return busy_ && busy_->writers ? busy_->writers->waits.load(std::memory_order_acquire) : 0;
}

void Connection::wake_lock_waiters() const {
  if (!busy_ || !busy_->writers || busy_->writers->sleepers.load(std::memory_order_acquire) == 0) return;
  auto& writers = *busy_->writers;
  {
    std::scoped_lock lock(writers.mutex);
    ++writers.generation;
  }
  writers.ended.notify_all();
}

Result<Connection> Connection::open_in_memory() { return open(":memory:"); }

void Connection::checkpoint_in_background() {
  const char* name = sqlite3_db_filename(db_, "main");
  if (name == nullptr || *name == '\0') return;
  if (!busy_) busy_ = std::make_unique<BusyWait>();
  if (busy_->checkpointer) return;
  busy_->checkpointer = std::make_shared<WalCheckpointer>(name);
  sqlite3_wal_hook(db_, log_committed, busy_.get());
}

std::string Connection::file_path() const {
  const char* name = sqlite3_db_filename(db_, "main");
  return name == nullptr ? std::string() : std::string(name);
}

int Connection::log_committed(void* data, sqlite3*, const char*, int frames) {
  static_cast<BusyWait*>(data)->checkpointer->committed(frames);
  return SQLITE_OK;
}

void Connection::stop_checkpointer() {
  // Its connection closes first, so this one, closing last, folds the log into the file.
  if (busy_ && busy_->checkpointer) busy_->checkpointer->stop();
}

Connection::Connection(sqlite3* db) : db_(db) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      busy_(std::move(other.busy_)),
      kept_texts_(std::move(other.kept_texts_)),
      proofs_(std::move(other.proofs_)),
      opened_in_(other.opened_in_) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    busy_ = std::move(other.busy_);
    kept_texts_ = std::move(other.kept_texts_);
    proofs_ = std::move(other.proofs_);
    opened_in_ = other.opened_in_;
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::keep_texts(std::shared_ptr<KeptRecordTexts> texts) {
  kept_texts_ = std::move(texts);
  if (kept_texts_ && !proofs_ && db_ != nullptr) proofs_ = std::make_unique<RowProofs>(db_);
}

void Connection::close() {
  if (db_ != nullptr && crossed_fork()) {
    // Left as the parent's threads left it: the checkpointer may be inside a pass and the file's
    // writers asleep, which a stop or a destruction here would wait for in vain.
    (void)cache_.release();
    (void)busy_.release();
    (void)proofs_.release();
    db_ = nullptr;
    return;
  }
  stop_checkpointer();
  // Statements first: the connection closes once none is left.
  proofs_.reset();
  cache_.reset();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    large_blocks::closed();
  }
  db_ = nullptr;
}

Result<Statement*> Connection::cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<StatementCache>();
  auto found = cache_->statements.find(sql);
  if (found == cache_->statements.end()) {
    auto statement = prepare(sql);
    if (!statement) return base::forward_error(std::move(statement));
    found = cache_->statements.emplace(std::string(sql), std::move(*statement)).first;
  } else {
    found->second.reset();
  }
  return &found->second;
}

Error Connection::last_error() const { return engine_error(db_, sqlite3_extended_errcode(db_)); }

constexpr std::chrono::microseconds kBusyRetryFirst{20};

// `count` is the number of earlier calls for the same lock. Sleeps twice as long as the time
// before, from kBusyRetryFirst up to kBusyRetryCap, while the wait is shorter than the timeout;
// answers 0 (give up) after that.
int Connection::wait_while_busy(void* data, int count) {
  using std::chrono::steady_clock;
  auto& wait = *static_cast<BusyWait*>(data);
  const auto now = steady_clock::now();
  if (count == 0) wait.started = now;
  const auto left = wait.timeout - (now - wait.started);
  if (left <= steady_clock::duration::zero()) return 0;
  const std::chrono::microseconds step = std::min(kBusyRetryFirst * (1 << std::min(count, 4)), kBusyRetryCap);
  const auto sleep = std::min<steady_clock::duration>(step, left);
  if (!wait.writers) {
    std::this_thread::sleep_for(sleep);
    return 1;
  }
  auto& writers = *wait.writers;
  writers.waits.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock lock(writers.mutex);
  writers.sleepers.fetch_add(1, std::memory_order_acq_rel);
  const auto generation = writers.generation;
  writers.ended.wait_for(lock, sleep, [&] { return writers.generation != generation; });
  writers.sleepers.fetch_sub(1, std::memory_order_acq_rel);
  return 1;
}

Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (!busy_) busy_ = std::make_unique<BusyWait>();
  busy_->timeout = timeout;
  // A zero timeout fails at once, as the engine does without a handler.
  const int code = timeout > std::chrono::milliseconds::zero()
                       ? sqlite3_busy_handler(db_, wait_while_busy, busy_.get())
                       : sqlite3_busy_handler(db_, nullptr, nullptr);
  if (code != SQLITE_OK) return std::unexpected(engine_error(db_, code));
  return {};
}

Result<void> Connection::execute_batch(std::string_view sql) {
  // Statement by statement, so the engine's message is the one of the failing statement.
  const char* tail = sql.data();
  const char* const end = sql.data() + sql.size();
  while (tail < end) {
    sqlite3_stmt* raw = nullptr;
    const char* next = nullptr;
    const int code = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &raw, &next);
    if (code != SQLITE_OK) return std::unexpected(engine_error(db_, code));
    tail = next;
    if (raw == nullptr) continue;  // white space or a comment
    Statement statement(db_, raw);
    if (auto done = statement.execute(); !done) return base::forward_error(std::move(done));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int code = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (code != SQLITE_OK) return std::unexpected(engine_error(db_, code));
  return Statement(db_, raw);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

}  // namespace quorvantis::storage::sqlite
