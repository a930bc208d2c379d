// The SQLite the engine links: a release with the fix of the WAL-reset race, shown on the race itself.
//
// The race: a checkpoint reads the log's index header, and before it takes its read lock a writer on
// another connection finds the log wholly copied and starts it anew. A checkpoint of an affected
// release (3.7.0 through 3.51.2) then copies frames of the old log's header from the new log into the
// file and corrupts it. The replay pauses the checkpoint at that point (a VFS that runs a callback
// when the checkpoint unmaps the file after reading a changed header) and lets the writer commit then,
// as SQLite's own walrestart test does.

#include <sqlite3.h>

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "quorvantis/base/scratch_testing.hpp"

namespace quorvantis::storage::sqlite {
namespace {

// SQLite's first release with the fix.
constexpr int kFirstFixedRelease = 3051003;

TEST(SqliteLibrary, IsAReleaseWithoutTheWalResetRace) {
  EXPECT_GE(sqlite3_libversion_number(), kFirstFixedRelease) << sqlite3_libversion();
  // The header the engine compiles against is the library's own.
  EXPECT_EQ(sqlite3_libversion_number(), SQLITE_VERSION_NUMBER);
  EXPECT_STREQ(sqlite3_sourceid(), SQLITE_SOURCE_ID);
  // Connections are shared between threads one at a time, never without a mutex of the engine's.
  EXPECT_NE(sqlite3_threadsafe(), 0);
}

// A VFS over "unix" that runs `pause` once, at the first xUnfetch(0, 0) on a main database file after
// it was set: a checkpoint makes that call right after it has read a changed log index header.
class PausingVfs {
 public:
  static constexpr const char* kName = "quorvantis-pausing";

  PausingVfs() {
    real_ = sqlite3_vfs_find("unix");
    std::memcpy(&vfs_, real_, sizeof vfs_);
    vfs_.zName = kName;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &open;
    vfs_.pNext = nullptr;
    instance_ = this;
    EXPECT_EQ(sqlite3_vfs_register(&vfs_, 0), SQLITE_OK);
  }
  ~PausingVfs() {
    sqlite3_vfs_unregister(&vfs_);
    instance_ = nullptr;
  }
  PausingVfs(const PausingVfs&) = delete;
  PausingVfs& operator=(const PausingVfs&) = delete;

  std::function<void()> pause;

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool main_db;
  };
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static int open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    auto* shim = reinterpret_cast<File*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int code = instance_->real_->xOpen(instance_->real_, name, shim->real, flags, out_flags);
    shim->base.pMethods = code == SQLITE_OK && shim->real->pMethods != nullptr ? &kMethods : nullptr;
    return code;
  }

  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    if (offset == 0 && page == nullptr && reinterpret_cast<File*>(file)->main_db && instance_->pause) {
      auto pause = std::move(instance_->pause);
      instance_->pause = nullptr;
      pause();
    }
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
  }

  // Everything else goes to the real file as it is.
  static constexpr sqlite3_io_methods kMethods = {
      3,
      [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); },
      [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real(f)->pMethods->xRead(real(f), b, n, o); },
      [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
        return real(f)->pMethods->xWrite(real(f), b, n, o);
      },
      [](sqlite3_file* f, sqlite3_int64 n) { return real(f)->pMethods->xTruncate(real(f), n); },
      [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); },
      [](sqlite3_file* f, sqlite3_int64* n) { return real(f)->pMethods->xFileSize(real(f), n); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xLock(real(f), lock); },
      [](sqlite3_file* f, int lock) { return real(f)->pMethods->xUnlock(real(f), lock); },
      [](sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); },
      [](sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); },
      [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); },
      [](sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); },
      [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
      },
      [](sqlite3_file* f, int offset, int n, int flags) { return real(f)->pMethods->xShmLock(real(f), offset, n, flags); },
      [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); },
      [](sqlite3_file* f, int remove) { return real(f)->pMethods->xShmUnmap(real(f), remove); },
      [](sqlite3_file* f, sqlite3_int64 o, int n, void** out) { return real(f)->pMethods->xFetch(real(f), o, n, out); },
      &unfetch,
  };

  static inline PausingVfs* instance_ = nullptr;
  sqlite3_vfs* real_;
  sqlite3_vfs vfs_;
};

struct RaceConnection {
  RaceConnection(const std::string& path, const char* vfs) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
  }
  ~RaceConnection() { sqlite3_close(handle); }
  RaceConnection(const RaceConnection&) = delete;
  RaceConnection& operator=(const RaceConnection&) = delete;

  int exec(const char* sql) const {
    char* message = nullptr;
    const int code = sqlite3_exec(handle, sql, nullptr, nullptr, &message);
    EXPECT_EQ(code, SQLITE_OK) << sql << ": " << (message != nullptr ? message : sqlite3_errstr(code));
    sqlite3_free(message);
    return code;
  }
  // A passive checkpoint; false unless the whole log was copied.
  bool checkpoint() const {
    int log = -1;
    int copied = -1;
    EXPECT_EQ(sqlite3_wal_checkpoint_v2(handle, "main", SQLITE_CHECKPOINT_PASSIVE, &log, &copied), SQLITE_OK)
        << sqlite3_errmsg(handle);
    return log > 0 && copied == log;
  }
  std::string integrity() const {
    sqlite3_stmt* statement = nullptr;
    std::string result;
    if (sqlite3_prepare_v2(handle, "PRAGMA integrity_check", -1, &statement, nullptr) != SQLITE_OK) {
      return sqlite3_errmsg(handle);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      if (!result.empty()) result += "\n";
      result += reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
    }
    sqlite3_finalize(statement);
    return result;
  }

  sqlite3* handle = nullptr;
};

// Frames in the log after each commit of a connection, from its WAL hook.
int record_log_frames(void* frames, sqlite3*, const char*, int count) {
  *static_cast<int*>(frames) = count;
  return SQLITE_OK;
}

TEST(SqliteLibrary, ACheckpointKeepsTheFileWholeWhenAWriterRestartsTheLogUnderIt) {
  const base::testing::ScratchDir scratch("quorvantis-wal-reset");
  const auto path = (scratch.path() / "race.db").string();
  PausingVfs vfs;
  {
    RaceConnection checkpointer(path, PausingVfs::kName);
    ASSERT_EQ(checkpointer.exec("PRAGMA page_size = 1024; PRAGMA auto_vacuum = 0; PRAGMA journal_mode = WAL;"
                                "PRAGMA wal_autocheckpoint = 0;"
                                "CREATE TABLE t1 (a INTEGER PRIMARY KEY, b);"
                                "WITH s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 20)"
                                "  INSERT INTO t1 SELECT NULL, randomblob(600) FROM s;"
                                "CREATE INDEX i1 ON t1 (b);"),
              SQLITE_OK);
    ASSERT_TRUE(checkpointer.checkpoint());

    RaceConnection writer(path, nullptr);
    ASSERT_EQ(writer.exec("PRAGMA wal_autocheckpoint = 0"), SQLITE_OK);
    int frames = 0;
    sqlite3_wal_hook(writer.handle, record_log_frames, &frames);
    ASSERT_EQ(writer.exec("UPDATE t1 SET b = randomblob(600)"), SQLITE_OK);
    const int long_log = frames;
    ASSERT_TRUE(writer.checkpoint());

    // The log is wholly copied: the writer's next commit starts it anew, here while the checkpoint
    // below has read the old header and not yet taken its read lock.
    bool paused = false;
    vfs.pause = [&] {
      paused = true;
      EXPECT_EQ(writer.exec("UPDATE t1 SET b = randomblob(600) WHERE a < 5"), SQLITE_OK);
    };
    (void)checkpointer.checkpoint();
    ASSERT_TRUE(paused) << "the checkpoint made no xUnfetch(0, 0) after reading the log's header";
    ASSERT_LT(frames, long_log) << "the writer's commit did not start the log anew";

    ASSERT_EQ(writer.exec("UPDATE t1 SET b = randomblob(600)"), SQLITE_OK);
    (void)checkpointer.checkpoint();
  }
  RaceConnection reopened(path, nullptr);
  EXPECT_EQ(reopened.integrity(), "ok");
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(reopened.handle, "SELECT count(*) FROM t1", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), 20);
  sqlite3_finalize(count);
}

}  // namespace
}  // namespace quorvantis::storage::sqlite
