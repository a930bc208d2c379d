#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quorvantis/core/protocol.hpp"
#include "quorvantis/storage/migrations/migration_testing.hpp"
#include "quorvantis/storage/migrations/migrations.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/store/store_testing.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::storage {
namespace {

using stream::ReplayCursor;
using stream::ReplayCursorFamily;
using stream::ReplayEvent;
using stream::ReplayScope;
using stream::ReplaySnapshot;
using testing::at;
using testing::kT1;
using testing::ScratchDir;
using testing::sqlite3_tool;
using testing::tool_rows;
using testing::write_row;

const ReplayScope kRunScope("run:r1");

stream::DisplayMessage message(std::uint64_t sequence, std::string text = "hello") {
  stream::DisplayMessage m;
  m.sequence = sequence;
  m.session_id = "s1";
  m.run_id = "r1";
  m.timestamp = at(static_cast<std::int64_t>(sequence));
  m.payload = {{"text", std::move(text)}};
  return m;
}

ReplayEvent display(std::uint64_t sequence, std::string text = "hello") {
  return ReplayEvent::display(kRunScope, message(sequence, std::move(text)));
}

ReplayEvent raw(std::uint64_t sequence) {
  return ReplayEvent{.scope = kRunScope, .sequence = sequence, .timestamp = at(0), .event = stream::ReplayRaw{}};
}

ReplaySnapshot snapshot(std::optional<ReplayScope> scope, std::optional<ReplayCursor> cursor) {
  return ReplaySnapshot{.scope = std::move(scope), .revision = 2, .cursor = std::move(cursor),
                        .display_messages = {message(1)}};
}

ReplayCursor cursor(ReplayCursorFamily family, ReplayScope scope = kRunScope) {
  return ReplayCursor{.family = family, .scope = std::move(scope), .sequence = 2};
}

void add_event(const std::string& path, const std::string& text, std::int64_t sequence) {
  write_row(path, "INSERT INTO replay_events VALUES (?1, ?2, ?3, ?4)", kRunScope.str(), sequence, text, kT1);
}

void add_snapshot(const std::string& path, const std::string& text, std::string_view table = "replay_snapshot_records") {
  write_row(path, fmt::format("INSERT INTO {} VALUES (?1, ?2, ?3)", table), kRunScope.str(), text, kT1);
}

// A file at migration 2 that holds migration 3's tables already, as a file written in between may.
std::string display_tables() { return std::string(migrations::sqlite_migrations()[2].sql); }

TEST(DisplayBackfill, SplitsDisplayRowsOutOrRefusesWithoutChangingTheFile) {
  const auto moved_snapshot = core::to_versioned_json(snapshot(kRunScope, std::nullopt));
  const std::string not_snapshot_revision = R"({"revision":"two"})";
  const std::vector<testing::HookCase> cases = {
      {"no display rows", 2, "",
       [](const std::string& path) {
         add_event(path, core::to_versioned_json(raw(1)), 1);
         add_snapshot(path, core::to_versioned_json(snapshot(std::nullopt, std::nullopt)));
       },
       "",
       [&](const std::string& path) {
         EXPECT_EQ(tool_rows(path, "SELECT COUNT(*) FROM display_message_records"), "0\n");
         EXPECT_EQ(tool_rows(path, "SELECT sequence_no FROM replay_events"), "1\n");
         EXPECT_EQ(tool_rows(path, "SELECT record FROM display_snapshot_records"), moved_snapshot + "\n");
       }},
      {"no replay_events table", 2, "DROP TABLE replay_events;", nullptr, "", [](const std::string&) {}},
      {"no replay_snapshot_records table", 2, "DROP TABLE replay_snapshot_records;",
       [](const std::string& path) { add_event(path, base::to_json_text(display(1)), 1); }, "",
       [](const std::string& path) {
         EXPECT_EQ(tool_rows(path, "SELECT COUNT(*) FROM display_message_records"), "1\n");
       }},
      {"a bare display event among others", 2, "",
       [](const std::string& path) {
         add_event(path, base::to_json_text(display(1)), 1);
         add_event(path, core::to_versioned_json(raw(2)), 2);
         add_event(path, core::to_versioned_json(display(3)), 3);
       },
       "",
       [](const std::string& path) {
         EXPECT_EQ(tool_rows(path, "SELECT scope, sequence_no, record, created_at FROM display_message_records"),
                   "run:r1|1|" + core::to_versioned_json(display(1)) + "|" + kT1 + "\nrun:r1|3|" +
                       core::to_versioned_json(display(3)) + "|" + kT1 + "\n");
         EXPECT_EQ(tool_rows(path, "SELECT sequence_no FROM replay_events"), "2\n");
       }},
      {"an equal display row stored already", 2, display_tables(),
       [](const std::string& path) {
         add_event(path, base::to_json_text(display(1)), 1);
         write_row(path, "INSERT INTO display_message_records VALUES (?1, 1, ?2, 'kept')", kRunScope.str(),
                   core::to_versioned_json(display(1)));
       },
       "",
       [](const std::string& path) {
         EXPECT_EQ(tool_rows(path, "SELECT created_at FROM display_message_records"), "kept\n");
         EXPECT_EQ(tool_rows(path, "SELECT COUNT(*) FROM replay_events"), "0\n");
       }},
      {"a different display row stored already", 2, display_tables(),
       [](const std::string& path) {
         add_event(path, base::to_json_text(display(1)), 1);
         write_row(path, "INSERT INTO display_message_records VALUES (?1, 1, ?2, ?3)", kRunScope.str(),
                   core::to_versioned_json(display(1, "other")), kT1);
       },
       "session store failed: migration payload conflict while splitting display scope run:r1 at sequence 1", nullptr},
      {"a snapshot of another scope", 2, "",
       [](const std::string& path) {
         add_snapshot(path, core::to_versioned_json(snapshot(ReplayScope("run:r2"), std::nullopt)));
       },
       "session store failed: snapshot scope mismatch while splitting display scope run:r1", nullptr},
      {"a snapshot of the replay log", 2, "",
       [](const std::string& path) {
         add_snapshot(path, core::to_versioned_json(snapshot(kRunScope, cursor(ReplayCursorFamily::replay_event))));
       },
       "",
       [](const std::string& path) {
         EXPECT_EQ(tool_rows(path, "SELECT COUNT(*) FROM replay_snapshot_records"), "1\n");
         EXPECT_EQ(tool_rows(path, "SELECT COUNT(*) FROM display_snapshot_records"), "0\n");
       }},
      {"a display snapshot with a display cursor of its scope", 2, "",
       [](const std::string& path) {
         add_snapshot(path, base::to_json_text(snapshot(kRunScope, cursor(ReplayCursorFamily::display))));
       },
       "",
       [](const std::string& path) {
         EXPECT_EQ(tool_rows(path, "SELECT COUNT(*) FROM replay_snapshot_records"), "0\n");
         EXPECT_EQ(tool_rows(path, "SELECT record FROM display_snapshot_records"),
                   core::to_versioned_json(snapshot(kRunScope, cursor(ReplayCursorFamily::display))) + "\n");
       }},
      {"a snapshot with a raw_runtime cursor", 2, "",
       [](const std::string& path) {
         add_snapshot(path, core::to_versioned_json(snapshot(kRunScope, cursor(ReplayCursorFamily::raw_runtime))));
       },
       "session store failed: invalid replay cursor: cursor family raw_runtime does not match requested family "
       "display",
       nullptr},
      {"a different display snapshot stored already", 2, display_tables(),
       [](const std::string& path) {
         add_snapshot(path, core::to_versioned_json(snapshot(kRunScope, std::nullopt)));
         auto other = snapshot(kRunScope, std::nullopt);
         other.revision = 9;
         add_snapshot(path, core::to_versioned_json(other), "display_snapshot_records");
       },
       "session store failed: migration payload conflict while splitting display snapshot for scope run:r1", nullptr},
      {"snapshot rows of no known kind", 2, "",
       [](const std::string& path) {
         write_row(path, "INSERT INTO replay_snapshot_records VALUES ('a', 'not json', ?1)", kT1);
         write_row(path, "INSERT INTO replay_snapshot_records VALUES ('b', '{\"note\":1}', ?1)", kT1);
       },
       "",
       [](const std::string& path) {
         EXPECT_EQ(tool_rows(path, "SELECT record FROM replay_snapshot_records ORDER BY scope"),
                   "not json\n{\"note\":1}\n");
       }},
      {"an undecodable object with a revision", 2, "",
       [&](const std::string& path) { add_snapshot(path, not_snapshot_revision); },
       testing::decoder_text<ReplaySnapshot>(not_snapshot_revision), nullptr},
  };
  for (const auto& c : cases) testing::run_hook_case(c, 3);
}

TEST(DisplayBackfill, TheStreamArchiveReadsWhatWasMoved) {
  const ScratchDir dir;
  const auto path = dir.file("store.db");
  testing::build_database_at_migration(path, 2);
  add_event(path, base::to_json_text(display(1)), 1);
  add_event(path, core::to_versioned_json(display(2, "second")), 2);
  add_snapshot(path, base::to_json_text(snapshot(std::nullopt, cursor(ReplayCursorFamily::display))));

  const auto storage = SqliteStorage::from_connection(sqlite::open_sqlite_connection(path).value()).value();
  SqliteStreamArchive archive(storage.connection());
  const auto messages = testing::await(archive.replay_display_after(kRunScope, std::nullopt)).value();
  EXPECT_EQ(messages, (std::vector<stream::DisplayMessage>{message(1), message(2, "second")}));
  EXPECT_EQ(testing::await(archive.latest_snapshot(kRunScope)).value(),
            snapshot(kRunScope, cursor(ReplayCursorFamily::display)));
}

}  // namespace
}  // namespace quorvantis::storage
