// A connection knows a row's text unread only while nothing can have changed the row: not itself
// (the row changed, deleted and written again, a rollback), not another connection (any commit of
// one), and only while the text lives.
#include "quorvantis/storage/sqlite/row_proofs.hpp"

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/storage/sqlite/sqlite.hpp"

namespace quorvantis::storage::sqlite {
namespace {

constexpr auto kTable = ProvenTable::checkpoint_records;

// A writer that proved the row it inserted under key "k", and another connection to its file.
struct Proven {
  base::testing::ScratchDir scratch;
  std::string path = (scratch.path() / "rows.db").string();
  Connection writer = Connection::open(path).value();
  Connection other = Connection::open(path).value();
  RowProofs proofs{writer.handle()};
  std::shared_ptr<const base::LargeString> text = std::make_shared<const base::LargeString>("first");
  std::int64_t rowid = 0;

  Proven() {
    EXPECT_TRUE(writer.execute_batch("PRAGMA journal_mode = WAL;\n"
                                     "CREATE TABLE checkpoint_records (k TEXT PRIMARY KEY, record TEXT NOT NULL);\n"
                                     "CREATE TABLE side (x TEXT);\n"
                                     "INSERT INTO checkpoint_records VALUES ('j', 'next to it')"));
    const auto before = proofs.changes(kTable);
    EXPECT_EQ(writer.execute("INSERT INTO checkpoint_records VALUES ('k', ?1)", *text).value(), 1);
    proofs.prove_changed(kTable, before, "k", text);
    rowid = writer.last_insert_rowid();
  }
  void write(const std::string& sql) { ASSERT_TRUE(writer.execute_batch(sql)) << sql; }
  void write_elsewhere(const std::string& sql) { ASSERT_TRUE(other.execute_batch(sql)) << sql; }
};

TEST(RowProofs, ARowIsKnownUntilSomethingMayHaveChangedIt) {
  struct Case {
    std::string what;
    std::function<void(Proven&)> between;
    bool known;
  };
  const std::vector<Case> cases{
      {"nothing", [](Proven&) {}, true},
      {"the writer commits to another table", [](Proven& p) { p.write("INSERT INTO side VALUES ('x')"); }, true},
      {"the writer changes another row",
       [](Proven& p) { p.write("UPDATE checkpoint_records SET record = 'changed' WHERE k = 'j'"); }, true},
      {"the writer reads the file", [](Proven& p) { p.write("SELECT count(*) FROM checkpoint_records"); }, true},
      {"another connection reads the file",
       [](Proven& p) { p.write_elsewhere("SELECT count(*) FROM checkpoint_records"); }, true},
      {"the writer changes the row",
       [](Proven& p) { p.write("UPDATE checkpoint_records SET record = 'changed' WHERE k = 'k'"); }, false},
      {"the writer rewrites the row with the same text",
       [](Proven& p) { p.write("UPDATE checkpoint_records SET record = record WHERE k = 'k'"); }, false},
      {"the writer deletes the row and writes another text under its key and row id",
       [](Proven& p) {
         p.write("DELETE FROM checkpoint_records WHERE k = 'k'");
         ASSERT_EQ(p.writer.execute("INSERT INTO checkpoint_records (rowid, k, record) VALUES (?1, 'k', 'other')",
                                    p.rowid).value(),
                   1);
       },
       false},
      {"a transaction of the writer rolls back",
       [](Proven& p) { p.write("BEGIN IMMEDIATE;\nINSERT INTO side VALUES ('x');\nROLLBACK"); }, false},
      {"another connection changes the row",
       [](Proven& p) { p.write_elsewhere("UPDATE checkpoint_records SET record = 'changed' WHERE k = 'k'"); },
       false},
      {"another connection commits to another table",
       [](Proven& p) { p.write_elsewhere("INSERT INTO side VALUES ('x')"); }, false},
      {"the text is let go", [](Proven& p) { p.text.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Proven p;
    const auto* kept = p.text.get();
    ASSERT_EQ(p.proofs.text_of_key(kTable, "k").get(), kept);
    c.between(p);
    const auto by_key = p.proofs.text_of_key(kTable, "k");
    const auto by_row = p.proofs.text_of_row(kTable, p.rowid, "k");
    EXPECT_EQ(by_key != nullptr, c.known);
    EXPECT_EQ(by_row != nullptr, c.known);
    if (c.known) {
      EXPECT_EQ(by_key.get(), kept);
      EXPECT_EQ(by_row.get(), kept);
      // Under another key, or as another table's row, it is not known.
      EXPECT_EQ(p.proofs.text_of_row(kTable, p.rowid, "j"), nullptr);
      EXPECT_EQ(p.proofs.text_of_key(ProvenTable::session_records, "k"), nullptr);
    }
  }
}

// What a transaction proves goes with its rollback; what a statement that wrote no row, or more
// than one, would prove is not taken.
TEST(RowProofs, OnlyTheOneRowAStatementWroteIsProvenAndOnlyOnceCommitted) {
  {
    Proven p;
    p.write("BEGIN IMMEDIATE");
    const auto text = std::make_shared<const base::LargeString>("second");
    const auto before = p.proofs.changes(kTable);
    ASSERT_EQ(p.writer.execute("UPDATE checkpoint_records SET record = ?1 WHERE k = 'j'", *text).value(), 1);
    p.proofs.prove_changed(kTable, before, "j", text);
    EXPECT_EQ(p.proofs.text_of_key(kTable, "j"), text);  // inside the transaction, the row is that text
    p.write("ROLLBACK");
    EXPECT_EQ(p.proofs.text_of_key(kTable, "j"), nullptr);
  }
  {
    Proven p;
    const auto text = std::make_shared<const base::LargeString>("both");
    for (const auto* sql : {"UPDATE checkpoint_records SET record = 'both'",
                            "UPDATE checkpoint_records SET record = 'none' WHERE k = 'absent'"}) {
      SCOPED_TRACE(sql);
      const auto before = p.proofs.changes(kTable);
      p.write(sql);
      p.proofs.prove_changed(kTable, before, "j", text);
      EXPECT_EQ(p.proofs.text_of_key(kTable, "j"), nullptr);
    }
  }
}

// The proofs hold no text: a store that let its texts go holds none of them here either.
TEST(RowProofs, HoldNoTextAlive) {
  Proven p;
  std::vector<std::shared_ptr<const base::LargeString>> texts;
  for (int i = 0; i < 5000; ++i) {
    texts.push_back(std::make_shared<const base::LargeString>("text " + std::to_string(i)));
    p.proofs.prove(kTable, 1000 + i, "row " + std::to_string(i), texts.back());
    if (texts.size() > 10) texts.erase(texts.begin());
  }
  EXPECT_LT(p.proofs.size(), 600u);
  EXPECT_EQ(p.proofs.text_of_row(kTable, 1000 + 4999, "row 4999"), texts.back());
  EXPECT_EQ(p.proofs.text_of_row(kTable, 1000, "row 0"), nullptr);
}

}  // namespace
}  // namespace quorvantis::storage::sqlite
