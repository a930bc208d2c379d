// The places that take a stored text for a record without reading it (the exact-insert rule on equal
// texts, the session row carried over as this process wrote it, the checkpoint texts kept for the
// evidence commit, the messages kept for their texts) stand on one property: decoding a text the
// store wrote and writing the result again gives the same text. One table per record family over
// the values where a codec could lose it; where it is lost, the writer says so and no shortcut
// takes the text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/storage/kept/checkpoint_texts.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"
#include "quorvantis/storage/rows/run_records.hpp"
#include "quorvantis/storage/rows/session_records.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/store/domain.hpp"
#include "quorvantis/storage/store/store_testing.hpp"

namespace quorvantis::storage::text_shortcuts_test {
namespace {

using base::Json;

base::Timestamp at_nanos(std::int64_t nanos) {
  return base::Timestamp{std::chrono::seconds(1767225600) + std::chrono::nanoseconds(nanos)};
}

// A history whose request holds a tool return and whose response a few fields: the members every
// family's history shares, changed by each case.
struct History {
  model::ToolReturnPart tool_return{.tool_call_id = "call_1", .name = "add", .content = Json(5)};
  model::ModelResponse response = model::ModelResponse::text("done");
  model::MessageHistory messages() const {
    model::ModelRequest request;
    request.parts.push_back(tool_return);
    request.timestamp = at_nanos(0);
    return model::MessageHistory({request, response});
  }
};

struct Case {
  const char* what;
  std::function<void(History&)> change;
  // Whether the text reads back as the value it was written from.
  bool round_trips = true;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all{
      {"as made", [](History&) {}},
      {"an optional member holding JSON null", [](History& h) { h.tool_return.app_value = Json(nullptr); }, false},
      {"an optional member holding a value", [](History& h) { h.tool_return.app_value = Json("shown"); }},
      {"JSON null inside a value", [](History& h) { h.tool_return.content = Json{{"a", nullptr}}; }},
      {"1 against 1.0", [](History& h) { h.tool_return.content = Json{{"int", 1}, {"float", 1.0}}; }},
      {"-0.0", [](History& h) { h.tool_return.content = Json(-0.0); }},
      {"the largest u64",
       [](History& h) {
         h.tool_return.content = Json(std::numeric_limits<std::uint64_t>::max());
         h.response.usage.output_tokens = std::numeric_limits<std::uint64_t>::max();
       }},
      {"escapes and non-ASCII text",
       [](History& h) {
         h.tool_return.content = Json("quote \" slash \\ line\n tab\t \x01 caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80");
         h.tool_return.name = "na\"me\\";
       }},
      {"text that is not UTF-8", [](History& h) { h.tool_return.content = Json(std::string("bad \xff\xfe end")); }},
      {"a timestamp with 0 fraction digits", [](History& h) { h.response.timestamp = at_nanos(0); }},
      {"a timestamp with 3 fraction digits", [](History& h) { h.response.timestamp = at_nanos(123000000); }},
      {"a timestamp with 6 fraction digits", [](History& h) { h.response.timestamp = at_nanos(123456000); }},
      {"a timestamp with 9 fraction digits", [](History& h) { h.response.timestamp = at_nanos(123456789); }},
      {"an empty map", [](History& h) { h.tool_return.metadata = base::JsonObject{}; }},
      {"a map", [](History& h) { h.tool_return.metadata = base::JsonObject{{"k", Json::array()}}; }},
      {"an empty list in a value", [](History& h) { h.tool_return.content = Json::array(); }},
      {"an empty map in a value", [](History& h) { h.tool_return.content = Json::object(); }},
  };
  return all;
}

// The text a family's writer makes, whether it says it reads back as written, and the text written
// again from what it reads back as.
struct RoundTrip {
  std::string text;
  bool writer_says_exact = false;
  std::string again;
};

template <class T>
RoundTrip round_trip(const T& value) {
  auto written = sqlite::serialize_json_record_text(value).value();
  auto read = sqlite::deserialize_json_record<T>(written.text).value();
  return {std::string(written.text), written.round_trips, sqlite::serialize_json_record(read).value()};
}

context::AgentCheckpoint checkpoint_of(const History& h) {
  context::AgentRunState state;
  state.run_id = core::RunId("run_t");
  state.message_history = h.messages();
  state.pending_tool_returns.push_back(h.tool_return);
  auto checkpoint = context::AgentCheckpoint::create(core::AgentExecutionNode::tool_return, state);
  checkpoint.checkpoint_id = core::CheckpointId("cp_t");
  checkpoint.run_id = state.run_id;
  return checkpoint;
}

context::ResumableState context_state_of(const History& h) {
  context::ResumableState state;
  state.message_history = h.messages();
  state.pending_tool_returns.push_back(h.tool_return);
  state.started_at = at_nanos(0);
  return state;
}

session::SessionRecord session_of(const History& h) {
  auto record = testing::session_at("s_t");
  record.state = context_state_of(h);
  record.metadata["note"] = h.tool_return.content;
  return record;
}

template <class Make>
void expect_round_trips(Make make) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    History h;
    c.change(h);
    const auto trip = round_trip(make(h));
    EXPECT_EQ(trip.again == trip.text, c.round_trips);
    // Never exact where the text is lost; exact wherever it is kept, or a shortcut is lost.
    EXPECT_EQ(trip.writer_says_exact, c.round_trips);
    // The rule for texts whose writer is not asked declines every lost one.
    if (!c.round_trips) {
      EXPECT_FALSE(sqlite::plainly_round_trips(trip.text));
    }
  }
}

TEST(TextShortcuts, CheckpointTextsReadBackAsWritten) { expect_round_trips(checkpoint_of); }
TEST(TextShortcuts, SessionTextsReadBackAsWritten) { expect_round_trips(session_of); }
TEST(TextShortcuts, ContextStateTextsReadBackAsWritten) { expect_round_trips(context_state_of); }

// A session row is carried over undecoded only where its text reads back as written.
TEST(TextShortcuts, ASessionRowIsCarriedOverOnlyWhereItsTextReadsBack) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    testing::StoreFixture f;
    History h;
    c.change(h);
    auto guard = f.store.lock().value();
    ASSERT_TRUE(records::save_session_record(*guard, session_of(h)).has_value());
    auto update = records::load_session_for_update(*guard, "s_t").value();
    EXPECT_EQ(!update.stored_state.empty(), c.round_trips);
  }
}

// A checkpoint is verified by its value wherever its text does not read back as written: the
// exact-insert rule then judges the stored record as the rule says, text equal or not.
TEST(TextShortcuts, ACheckpointWhoseTextIsLostIsVerifiedByValue) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    testing::StoreFixture f;
    History h;
    c.change(h);
    const auto checkpoint = checkpoint_of(h);
    ASSERT_TRUE(async::block_on(f.store.commit_checkpoint(core::SessionId("s_t"), checkpoint)).has_value());
    // A text kept for the evidence commit only where it reads back as written.
    EXPECT_EQ(checkpoint_texts::text_of(*f.store.kept_texts(), checkpoint) != nullptr, c.round_trips);
    auto again = async::block_on(f.store.commit_checkpoint(core::SessionId("s_t"), checkpoint));
    // The value read back is not the one offered where the text is lost: a conflict by value.
    EXPECT_EQ(again.has_value(), c.round_trips) << (again ? "" : again.error().display());
    // What the store reads back is accepted again, whatever the case.
    auto stored = async::block_on(f.store.load_checkpoints(core::SessionId("s_t"), core::RunId("run_t"))).value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_TRUE(async::block_on(f.store.commit_checkpoint(core::SessionId("s_t"), stored[0])).has_value());
  }
}

// A checkpoint read back is the value its row decodes to, whether the row holds the text kept for
// it (served without decoding) or not; a row another writer rewrote is decoded, however the kept
// text came to be.
TEST(TextShortcuts, ACheckpointReadBackIsWhatItsRowDecodesTo) {
  constexpr std::string_view kRow = "SELECT record FROM checkpoint_records WHERE checkpoint_id = 'cp_t'";
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.what);
    testing::StoreFixture f;
    History h;
    c.change(h);
    ASSERT_TRUE(async::block_on(f.store.commit_checkpoint(core::SessionId("s_t"), checkpoint_of(h))).has_value());
    const base::SignedZerosApart exactly;
    const auto expect_row_value = [&] {
      const auto row = sqlite::deserialize_json_record<context::AgentCheckpoint>(f.text(std::string(kRow))).value();
      auto stored = async::block_on(f.store.load_checkpoints(core::SessionId("s_t"), core::RunId("run_t"))).value();
      EXPECT_EQ(stored.size(), 1u);
      EXPECT_TRUE(base::exact_equal(stored.at(0), row));
      return stored.at(0);
    };
    expect_row_value();
    // Another writer's text for the row: its own value, not the checkpoint kept for the id.
    ASSERT_EQ(f.execute("UPDATE checkpoint_records SET record = replace(record, '\"done\"', '\"redone\"')"), 1);
    const auto rewritten = expect_row_value();
    const auto& response = std::get<model::ModelResponse>(rewritten.state.message_history.back());
    EXPECT_EQ(std::get<model::TextPart>(response.parts.at(0)).text, "redone");
  }
}

// The run record's own members, where a history has no part.
struct RunCase {
  const char* what;
  std::function<void(session::RunRecord&)> change;
  bool round_trips = true;
};

const std::vector<RunCase>& run_cases() {
  static const std::vector<RunCase> all{
      {"as made", [](session::RunRecord&) {}},
      {"JSON null as the structured output", [](session::RunRecord& r) { r.structured_output = Json(nullptr); }},
      {"JSON null inside the structured output",
       [](session::RunRecord& r) { r.structured_output = Json{{"a", nullptr}}; }},
      {"an optional member holding JSON null in the metadata", [](session::RunRecord& r) { r.metadata["k"] = Json(nullptr); }},
      {"an empty optional text", [](session::RunRecord& r) { r.output_preview = ""; }},
      {"1 against 1.0", [](session::RunRecord& r) { r.structured_output = Json{{"int", 1}, {"float", 1.0}}; }},
      {"-0.0", [](session::RunRecord& r) { r.structured_output = Json(-0.0); }},
      {"the largest u64",
       [](session::RunRecord& r) {
         r.revision = std::numeric_limits<std::uint64_t>::max();
         r.structured_output = Json(std::numeric_limits<std::uint64_t>::max());
       }},
      {"escapes and non-ASCII text",
       [](session::RunRecord& r) {
         r.output_preview = "quote \" slash \\ line\n tab\t \x01 caf\xc3\xa9 \xe2\x98\x83 \xf0\x9f\x98\x80";
         r.input.push_back(session::input::Text{.text = "na\"me\\ \xc3\xa9"});
       }},
      {"text that is not UTF-8", [](session::RunRecord& r) { r.output_preview = std::string("bad \xff\xfe end"); }},
      {"a timestamp with 0 fraction digits", [](session::RunRecord& r) { r.updated_at = at_nanos(0); }},
      {"a timestamp with 3 fraction digits", [](session::RunRecord& r) { r.updated_at = at_nanos(123000000); }},
      {"a timestamp with 6 fraction digits", [](session::RunRecord& r) { r.updated_at = at_nanos(123456000); }},
      {"a timestamp with 9 fraction digits", [](session::RunRecord& r) { r.updated_at = at_nanos(123456789); }},
      {"an empty map", [](session::RunRecord& r) { r.metadata = base::JsonObject{}; }},
      {"a map", [](session::RunRecord& r) { r.metadata = base::JsonObject{{"k", Json::array()}}; }},
      {"an empty list", [](session::RunRecord& r) { r.input.clear(); }},
      {"a list", [](session::RunRecord& r) { r.input.push_back(session::input::Text{.text = "go"}); }},
      {"an empty list in a value", [](session::RunRecord& r) { r.structured_output = Json::array(); }},
      {"an empty map in a value", [](session::RunRecord& r) { r.structured_output = Json::object(); }},
  };
  return all;
}

session::RunRecord run_of(const RunCase& c) {
  auto run = testing::run_at("s_t", "run_t");
  run.created_at = at_nanos(0);
  run.updated_at = at_nanos(0);
  c.change(run);
  return run;
}

TEST(TextShortcuts, RunTextsReadBackAsWritten) {
  const base::SignedZerosApart exactly;
  for (const auto& c : run_cases()) {
    SCOPED_TRACE(c.what);
    const auto run = run_of(c);
    const auto trip = round_trip(run);
    EXPECT_EQ(trip.again == trip.text, c.round_trips);
    EXPECT_EQ(trip.writer_says_exact, c.round_trips);
    // The run kept with its text stands for the text's decoding: only where it reads back as the
    // very record written.
    const auto written = sqlite::serialize_json_record_text(run).value();
    const auto read = sqlite::deserialize_json_record<session::RunRecord>(written.text).value();
    if (written.reads_as_written) {
      EXPECT_TRUE(base::exact_equal(read, run));
    }
    if (!c.round_trips) {
      EXPECT_FALSE(written.reads_as_written);
    }
  }
}

// A run read back is what its row decodes to, whether the row holds the text this process kept
// for it or another writer's.
TEST(TextShortcuts, ARunReadBackIsWhatItsRowDecodesTo) {
  constexpr std::string_view kRow = "SELECT record FROM run_records WHERE run_id = 'run_t'";
  for (const auto& c : run_cases()) {
    SCOPED_TRACE(c.what);
    testing::StoreFixture f;
    const base::SignedZerosApart exactly;
    const auto expect_row_value = [&] {
      const auto row_text = f.text(std::string(kRow));
      auto decoded = sqlite::deserialize_json_record<session::RunRecord>(row_text);
      EXPECT_TRUE(decoded.has_value()) << row_text << (decoded ? "" : decoded.error().display());
      const auto row = decoded.value_or(session::RunRecord{});
      auto guard = f.store.lock().value();
      auto load = records::load_run_record(*guard, "s_t", "run_t");
      EXPECT_TRUE(load.has_value()) << (load ? "" : load.error().display());
      auto loaded = load.value_or(session::RunRecord{});
      EXPECT_TRUE(base::exact_equal(loaded, row));
      return loaded;
    };
    {
      auto guard = f.store.lock().value();
      ASSERT_TRUE(records::save_run_record(*guard, run_of(c)).has_value());
    }
    expect_row_value();
    // Another writer's text for the row: its own value, not the run kept for the key.
    ASSERT_EQ(f.execute("UPDATE run_records SET record = replace(record, '\"conv_1\"', '\"conv_2\"')"), 1);
    EXPECT_EQ(expect_row_value().conversation_id.str(), "conv_2");
  }
}

// Equal values with different texts (0.0 and -0.0) are not taken for each other's text.
TEST(TextShortcuts, AKeptCheckpointTextIsNotTakenForAValueWrittenOtherwise) {
  History zero;
  zero.tool_return.content = Json(0.0);
  History negative;
  negative.tool_return.content = Json(-0.0);
  const auto written = checkpoint_of(zero);
  const auto text = sqlite::serialize_json_record(written).value();
  KeptRecordTexts texts;
  checkpoint_texts::remember(texts, written, std::make_shared<const base::LargeString>(text));
  ASSERT_NE(checkpoint_texts::text_of(texts, written), nullptr);
  EXPECT_EQ(std::string_view(*checkpoint_texts::text_of(texts, written)), text);
  const auto offered = checkpoint_of(negative);
  EXPECT_TRUE(base::exact_equal(offered, written));
  EXPECT_EQ(checkpoint_texts::text_of(texts, offered), nullptr);
}

}  // namespace
}  // namespace quorvantis::storage::text_shortcuts_test
