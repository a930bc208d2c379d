#include "quorvantis/storage/kept/history_decoding.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/base/fields.hpp"

namespace quorvantis::storage::history_decoding_test {
namespace {

constexpr std::size_t kBudget = std::size_t{1} << 20;

context::AgentCheckpoint checkpoint_with_history() {
  context::AgentRunState state;
  state.run_id = core::RunId("run_h");
  auto& history = state.message_history;
  model::ModelRequest request;
  request.parts.push_back(model::RetryPromptPart{.text = "try \"again\" ]}\\", .tool_call_id = "call_1"});
  request.instructions = "caf\xc3\xa9 \u2603";
  history.push_back(request);
  history.push_back(model::ModelResponse::text("first answer"));
  history.push_back(model::ModelResponse::text("[{\"not\":\"a member\"}]"));
  auto checkpoint = context::AgentCheckpoint::create(core::AgentExecutionNode::model_response, state);
  checkpoint.checkpoint_id = core::CheckpointId("cp_h");
  return checkpoint;
}

// What a read gives, success or failure, as one comparable text.
template <class T>
std::string outcome(const session::StoreResult<T>& read) {
  if (!read) return "error: " + read.error().display();
  return base::to_json_text(*read);
}

std::string replaced(std::string text, std::string_view what, std::string_view with) {
  const auto at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  return text.replace(at, what.size(), with);
}

// Reading through the kept element texts gives what a whole read gives: the same record, or the
// same failure, whatever the text holds; the history's messages are equal to the whole read's.
TEST(HistoryDecoding, ReadsWhatAWholeReadReads) {
  const auto text = sqlite::serialize_json_record(checkpoint_with_history()).value();
  const std::string element = "{\"kind\":\"response\"";
  std::string deep = "1";
  for (int i = 0; i < 125; ++i) deep = "[" + deep + "]";
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases{
      {"as written", text},
      {"read again", text},
      {"empty history", replaced(text, text.substr(text.find("\"message_history\":[") + 18,
                                                   text.find("],\"usage\"") - text.find("\"message_history\":[") - 17),
                                 "[]")},
      {"a message that does not decode", replaced(text, "\"first answer\"", "17")},
      {"a repeated history key", replaced(text, "\"message_history\":[", "\"message_history\":[],\"message_history\":[")},
      {"a repeated key in a message", replaced(text, element, element + ",\"kind\":\"response\"")},
      {"a message nesting past the limit", replaced(text, "\"first answer\"", "\"x\",\"metadata\":{\"d\":" + deep + "}")},
      {"whitespace in the history", replaced(text, "\"message_history\":[", "\"message_history\": [ ")},
      {"a history that is not a list", replaced(text, "\"message_history\":[", "\"message_history\":{\"a\":[")},
      {"no envelope", std::string(*sqlite::envelope_payload<context::AgentCheckpoint>(text))},
  };
  history_decoding::DecodedHistories decoded(kBudget, kBudget);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto whole = sqlite::deserialize_json_record<context::AgentCheckpoint>(c.text);
    const auto kept = deserialize_record_with_history<context::AgentCheckpoint>(&decoded, c.text);
    EXPECT_EQ(outcome(kept), outcome(whole));
    if (whole && kept) {
      EXPECT_TRUE(base::exact_equal(*kept, *whole));
    }
  }
}

// A session record keeps the last of repeated keys, the history's among them.
TEST(HistoryDecoding, ASessionRecordKeepsTheLastOfRepeatedKeys) {
  auto record = session::SessionRecord::create(core::SessionId("s_h"));
  record.state.message_history = checkpoint_with_history().state.message_history;
  const auto text = sqlite::serialize_json_record(record).value();
  const auto repeated = replaced(text, "\"message_history\":[", "\"message_history\":[],\"message_history\":[");
  history_decoding::DecodedHistories decoded(kBudget, kBudget);
  for (const auto& t : {text, repeated}) {
    auto whole = sqlite::deserialize_json_record<session::SessionRecord>(t);
    auto kept = deserialize_record_with_history<session::SessionRecord>(&decoded, t);
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(kept.has_value());
    // The start time is not stored: each read takes its own.
    kept->state.started_at = whole->state.started_at;
    EXPECT_EQ(outcome(kept), outcome(whole));
    EXPECT_EQ(kept->state.message_history.size(), 3u);
  }
}

}  // namespace
}  // namespace quorvantis::storage::history_decoding_test
