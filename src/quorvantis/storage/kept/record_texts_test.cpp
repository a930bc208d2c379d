// What a store keeps of its rows stays within its budget in bytes, and goes with the store.
#include "quorvantis/storage/kept/record_texts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "quorvantis/storage/kept/checkpoint_texts.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage::record_texts_test {
namespace {

struct Entry {
  std::string key;
  std::shared_ptr<const std::string> text;
};

std::shared_ptr<const Entry> entry(std::string key, std::size_t size, char fill = 'x') {
  return std::make_shared<const Entry>(Entry{std::move(key), std::make_shared<const std::string>(size, fill)});
}

// After each step, the keys kept (oldest first) and their bytes.
TEST(KeptTexts, KeepsTheNewestTextsWithinItsBudget) {
  KeptTexts<Entry> kept(100);
  struct Step {
    const char* what;
    std::string key;
    std::size_t size;
    std::vector<std::string> kept;
  };
  const std::vector<Step> steps{
      {"a first text", "a", 40, {"a"}},
      {"a second", "b", 40, {"a", "b"}},
      {"one that passes the budget with them: the oldest goes", "c", 40, {"b", "c"}},
      {"another under a kept key takes its place", "b", 10, {"c", "b"}},
      {"one as large as the budget: the rest go", "d", 100, {"d"}},
      {"one larger than the budget: kept alone, in its key's older text's place", "d", 101, {"d"}},
      {"the next one: the large one goes", "e", 1, {"e"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    kept.keep(entry(step.key, step.size));
    std::size_t bytes = 0;
    for (const auto& key : {"a", "b", "c", "d", "e"}) {
      const auto found = kept.find(key);
      const bool expected = std::ranges::find(step.kept, key) != step.kept.end();
      EXPECT_EQ(found != nullptr, expected) << key;
      if (found) bytes += found->text->size();
    }
    EXPECT_EQ(kept.bytes(), bytes);
    EXPECT_LE(kept.bytes(), std::max<std::size_t>(100u, step.size));
    EXPECT_EQ(kept.last_size(), step.size);
  }
  // A row is taken for a kept entry only when it is the kept text byte for byte.
  EXPECT_NE(kept.find("e", "x"), nullptr);
  EXPECT_EQ(kept.find("e", "y"), nullptr);
}

// A checkpoint whose history holds one more 1 MB tool result each step: the texts kept for the
// checkpoints, the run and session rows, the histories written and the histories read back stay
// within the store's budget and the newest of each (the one the run's next step asks for again)
// whatever the history's length, and the shortcuts keep working for the newest.
TEST(KeptRecordTexts, AStoreKeepsWithinItsBudgetWhateverItsHistories) {
  testing::StoreFixture f;
  const auto texts = f.store.kept_texts();
  ASSERT_NE(texts, nullptr);
  model::MessageHistory history;
  for (std::uint64_t step = 1; step <= 14; ++step) {
    SCOPED_TRACE(step);
    model::ModelRequest request;
    request.parts.push_back(model::ToolReturnPart{
        .tool_call_id = "call_" + std::to_string(step), .name = "fetch", .content = base::Json(std::string(1 << 20, 'r'))});
    history.push_back(request);
    auto checkpoint = testing::checkpoint_at("cp_" + std::to_string(step), step);
    checkpoint.state.message_history = history;
    ASSERT_TRUE(testing::await(f.store.commit_checkpoint(core::SessionId("s1"), checkpoint)).has_value());
    auto stored = testing::await(f.store.load_checkpoints(core::SessionId("s1"), core::RunId("r1")));
    ASSERT_TRUE(stored.has_value());
    ASSERT_EQ(stored->size(), step);
    EXPECT_EQ(stored->back().state.message_history.size(), step);
    // Past the budget: the newest checkpoint text, the session text, the history's element texts
    // and the history read back, each about the history's size.
    const auto history_bytes = static_cast<std::size_t>(step) << 20;
    EXPECT_LE(texts->bytes(), kKeptTextBudget + 4 * (history_bytes + history_bytes / 8));
    // The newest checkpoint's whole text is kept, whatever its size; an older one of several
    // megabytes is not.
    EXPECT_NE(checkpoint_texts::text_of(*texts, checkpoint), nullptr);
  }
  auto first = testing::checkpoint_at("cp_1", 1);
  first.state.message_history.push_back(history[0]);
  EXPECT_EQ(checkpoint_texts::text_of(*texts, first), nullptr);
}

// Whatever the store keeps (element texts copied in, the newest history past the budget, texts
// that do not read back as written), each checkpoint row is the plain encoding of its checkpoint,
// and reads back as it: a history of many turns with escapes, non-ASCII and invalid UTF-8, some
// tool results large enough to pass the budget's shares.
TEST(KeptRecordTexts, CheckpointRowsAreThePlainEncodingWhateverIsKept) {
  testing::StoreFixture f;
  model::MessageHistory history;
  const std::vector<std::string> contents{
      "plain", "quote \" backslash \\ tab \t newline \n", "non-ASCII: \u00e9\u4e2d\U0001f600",
      "invalid UTF-8: \xff\xfe\xc3", "control \x01\x1f", std::string(3 << 20, 'q') + "\"end\"\n"};
  for (std::uint64_t step = 1; step <= 24; ++step) {
    SCOPED_TRACE(step);
    const auto& content = contents[step % contents.size()];
    model::ModelRequest request;
    request.parts.push_back(model::ToolReturnPart{
        .tool_call_id = "call_" + std::to_string(step), .name = "fetch", .content = base::Json(content + std::to_string(step))});
    history.push_back(request);
    history.push_back(model::ModelResponse::text("answer \u00fc\t" + std::to_string(step)));
    auto checkpoint = testing::checkpoint_at("cp_" + std::to_string(step), step);
    checkpoint.state.message_history = history;
    ASSERT_TRUE(testing::await(f.store.commit_checkpoint(core::SessionId("s1"), checkpoint)).has_value());
    EXPECT_EQ(f.text("SELECT record FROM checkpoint_records WHERE checkpoint_id = ?1", checkpoint.checkpoint_id.str()),
              sqlite::serialize_json_record(checkpoint).value());
  }
  const auto stored = testing::await(f.store.load_checkpoints(core::SessionId("s1"), core::RunId("r1")));
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 24u);
  for (std::size_t i = 0; i < stored->size(); ++i) {
    EXPECT_EQ(stored->at(i).state.message_history.size(), 2 * (i + 1));
  }
}

// The texts are the store's: its copies, and the connection they share, hold them; when the last
// goes, so do they.
TEST(KeptRecordTexts, GoWithTheStoresLastHandle) {
  std::weak_ptr<KeptRecordTexts> texts;
  {
    testing::StoreFixture f;
    auto checkpoint = testing::checkpoint_at("cp_1", 1);
    checkpoint.state.message_history = model::MessageHistory({model::ModelResponse::text("hello")});
    ASSERT_TRUE(testing::await(f.store.commit_checkpoint(core::SessionId("s1"), checkpoint)).has_value());
    texts = f.store.kept_texts();
    const auto copy = f.store;
    EXPECT_GT(texts.lock()->bytes(), 0u);
    // Another store keeps texts of its own.
    testing::StoreFixture other;
    EXPECT_NE(other.store.kept_texts(), copy.kept_texts());
    EXPECT_EQ(other.store.kept_texts()->bytes(), 0u);
  }
  EXPECT_TRUE(texts.expired());
}

}  // namespace
}  // namespace quorvantis::storage::record_texts_test
