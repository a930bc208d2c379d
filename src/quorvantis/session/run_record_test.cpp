#include "quorvantis/session/run_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/session/session_testing.hpp"

namespace quorvantis::session {
namespace {

using test_support::at;

using Kind = RunTerminalProjectionError::Kind;

TEST(InputPart, GoldenTextsRoundTrip) {
  const std::vector<std::string> texts = {
      R"({"kind":"text","text":"hi"})",
      R"({"kind":"cache_point"})",
      R"({"kind":"cache_point","ttl":"1h","metadata":{"a":1}})",
      R"({"kind":"image_url","url":"https://x/i.png"})",
      R"({"kind":"file_url","url":"https://x/f.pdf","media_type":"application/pdf"})",
      R"({"kind":"inline_binary","data":[0,255],"media_type":"image/png"})",
      R"({"kind":"resource_ref","uri":"r://1","media_type":"text/plain","resource_type":"doc","resource_metadata":{"k":"v"}})",
      R"({"kind":"data_url","data_url":"data:text/plain;base64,aGk=","media_type":"text/plain"})",
      R"({"kind":"url","url":"https://x"})",
      R"({"kind":"command","command":"run"})",
      R"({"kind":"command","command":"run","args":["a","b"],"payload":{"p":1}})",
      R"({"kind":"mode","mode":"plan"})",
      R"({"kind":"mode","mode":"plan","config":{"a":2,"b":1}})",
      R"({"kind":"file","file":{"uri":"file:///a"}})",
      R"({"kind":"file","file":{"uri":"file:///a","media_type":"text/plain","name":"a"}})",
      R"({"kind":"binary","binary":{"uri":"blob:1","bytes":0}})",
  };
  for (const auto& text : texts) {
    auto read = base::from_json_text<InputPart>(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
    EXPECT_EQ(base::to_json_text(*read), text);
  }
  // "kind" may stand anywhere; unknown keys are dropped; config objects are written sorted.
  EXPECT_EQ(base::to_json_text(base::from_json_text<InputPart>(
                R"({"mode":"m","config":{"b":1,"a":2},"extra":1,"kind":"mode"})").value()),
            R"({"kind":"mode","mode":"m","config":{"a":2,"b":1}})");
}

TEST(InputPart, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"kind":"Text","text":"x"})",
       "unknown variant `Text`, expected one of `cache_point`, `text`, `image_url`, `file_url`, `inline_binary`, "
       "`resource_ref`, `data_url`, `url`, `file`, `binary`, `mode`, `command`"},
      {R"({"kind":"file_url","url":"u"})", "missing field `media_type`"},
      {R"({"kind":"inline_binary","data":[1,256],"media_type":"m"})", "invalid value: integer `256`, expected u8"},
      {R"({"text":"x"})", "missing field `kind`"},
      {R"("text")", R"(invalid type: string "text", expected internally tagged enum InputPart)"},
      {R"({"kind":"text","text":"a","text":"b"})", "duplicate field `text`"},
  };
  for (const auto& c : cases) {
    auto read = base::from_json_text<InputPart>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.error);
  }
  EXPECT_TRUE(base::from_json_text<InputPart>(R"({"kind":"file","file":{"uri":"a"}})").has_value());
}

TEST(RunRecord, NewRecordWritesItsEightKeys) {
  const base::ManualClock clock(at("2026-02-03T04:05:06Z"));
  const auto record = RunRecord::create(core::SessionId("session_1"), core::RunId("run_1"),
                                        core::ConversationId("conv_1"), clock);
  EXPECT_EQ(core::to_versioned_json(record),
            R"({"schema":"quorvantis.session.run_record","version":2,"payload":{"session_id":"session_1",)"
            R"("run_id":"run_1","revision":1,"conversation_id":"conv_1","status":"queued","sequence_no":0,)"
            R"("created_at":"2026-02-03T04:05:06Z","updated_at":"2026-02-03T04:05:06Z"}})");
}

const std::string kPopulated =
    R"({"session_id":"s","run_id":"r","revision":4,"conversation_id":"c","input":[{"kind":"text","text":"hi"}],)"
    R"("status":"failed","output_preview":"","terminal_error":{"code":"x","message":"y"},"structured_output":false,)"
    R"("latest_checkpoint":{"checkpoint_id":"ckpt_1","run_id":"r","sequence":3,"node":"tool_return",)"
    R"("storage_ref":"db","stream_cursor":9,"created_at":"2026-01-01T00:00:00Z","metadata":{"m":1}},)"
    R"("environment_state":{"provider":"local","reference":"ref","revision":"2"},)"
    R"("stream_cursors":[{"position":{"family":"raw_runtime","scope":"run:r","sequence":9},)"
    R"("created_at":"2026-01-01T00:00:01.500Z"}],"trace_context":{"metadata":{"t":1}},"sequence_no":2,)"
    R"("restore_from_run_id":"r0","parent_run_id":"rp","parent_task_id":"t1","trigger_type":"manual",)"
    R"("profile":"fast","config_snapshot":{"generation":3,"etag":"e","materialization_digest":"d"},)"
    R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:02.123456Z","metadata":{"k":"v"}})";

TEST(RunRecord, PopulatedRecordRoundTrips) {
  auto read = core::from_versioned_json<RunRecord>(R"({"schema":"quorvantis.session.run_record","version":2,"payload":)" +
                                                   kPopulated + "}");
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), kPopulated);
}

TEST(RunRecord, StoredFormsAndReaderErrors) {
  const std::string bare = R"({"session_id":"s","run_id":"r","conversation_id":"c","created_at":"2026-01-01T00:00:00Z",)"
                           R"("updated_at":"2026-01-01T00:00:00Z"})";
  const std::string written =
      R"({"session_id":"s","run_id":"r","revision":1,"conversation_id":"c","status":"queued","sequence_no":0,)"
      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
  const auto envelope = [](int version, const std::string& payload) {
    return R"({"schema":"quorvantis.session.run_record","version":)" + std::to_string(version) +
           R"(,"payload":)" + payload + "}";
  };
  for (const auto& text : {bare, envelope(1, bare), envelope(2, bare)}) {
    auto read = core::from_versioned_json<RunRecord>(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
    EXPECT_EQ(base::to_json_text(*read), written);
    EXPECT_TRUE(read->structured_output.is_null());
  }

  // A key repeated in the stored text counts once, with its last value.
  auto repeated = core::from_versioned_json<RunRecord>(
      R"({"session_id":"s","run_id":"r","status":"running","status":"waiting","conversation_id":"c",)"
      R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(repeated.has_value()) << repeated.error().display();
  EXPECT_EQ(repeated->status, DurableRunStatus::waiting);

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"[1]", "invalid durable JSON: invalid type: sequence, expected a map"},
      {envelope(1, "[1]"), "invalid durable JSON: invalid type: sequence, expected a map"},
      {envelope(3, bare), "unsupported quorvantis.session.run_record version 3; supported version is 2"},
      {R"({"session_id":"s","run_id":"r","conversation_id":"c","created_at":"2026-01-01T00:00:00Z"})",
       "invalid durable JSON: missing field `updated_at`"},
      {bare.substr(0, bare.size() - 1) + R"(,"status":"Completed"})",
       "invalid durable JSON: unknown run status: Completed"},
      {bare.substr(0, bare.size() - 1) + R"(,"status":3})",
       "invalid durable JSON: invalid type: integer `3`, expected a string"},
      {bare.substr(0, bare.size() - 1) + R"(,"config_snapshot":{"generation":1,"etag":"e",)"
                                         R"("materialization_digest":"d","extra":1}})",
       "invalid durable JSON: unknown field `extra`, expected one of `generation`, `etag`, `materialization_digest`"},
      {bare.substr(0, bare.size() - 1) + R"(,"latest_checkpoint":{"checkpoint_id":"k","run_id":"r","sequence":1,)"
                                         R"("created_at":"2026-01-01T00:00:00Z"}})",
       "invalid durable JSON: missing field `node`"},
  };
  for (const auto& c : cases) {
    auto read = core::from_versioned_json<RunRecord>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().display(), c.error);
  }
}

TEST(RunTerminalProjection, Validate) {
  const RunTerminalError full{"code", "message"};
  struct Case {
    DurableRunStatus status;
    std::optional<RunTerminalError> error;
    std::optional<std::string> display;  // none: valid
  };
  const std::vector<Case> cases = {
      {DurableRunStatus::queued, std::nullopt, "run status queued is not terminal"},
      {DurableRunStatus::waiting, full, "run status waiting is not terminal"},
      {DurableRunStatus::completed, std::nullopt, std::nullopt},
      {DurableRunStatus::completed, full, "completed run cannot carry a terminal diagnostic"},
      {DurableRunStatus::failed, std::nullopt, "failed run requires a terminal diagnostic"},
      {DurableRunStatus::failed, RunTerminalError{" ", " "}, std::nullopt},
      {DurableRunStatus::failed, RunTerminalError{"", ""}, "terminal diagnostic code is empty"},
      {DurableRunStatus::cancelled, std::nullopt, std::nullopt},
      {DurableRunStatus::cancelled, RunTerminalError{"", "m"}, "terminal diagnostic code is empty"},
      {DurableRunStatus::cancelled, RunTerminalError{"c", ""}, "terminal diagnostic message is empty"},
  };
  for (const auto& c : cases) {
    const RunTerminalProjection projection{.output_preview = "p", .terminal_error = c.error, .status = c.status};
    auto result = projection.validate();
    EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error().display()), c.display)
        << status_text(c.status);
  }
}

TEST(RunRecord, WriteChecksAndStatusRewrites) {
  auto run = RunRecord::create(core::SessionId("s"), core::RunId("r"), core::ConversationId("c"));
  run.terminal_error = RunTerminalError{"c", "m"};
  EXPECT_EQ(run.validate_new_write().error(), RunTerminalProjectionError(Kind::NonTerminalWithDiagnostic));
  EXPECT_EQ(run.validate_new_write().error().display(),
            "non-terminal run status queued cannot carry a terminal diagnostic");
  run.terminal_error.reset();
  run.status = DurableRunStatus::running;
  run.output_preview = "partial";
  EXPECT_TRUE(run.validate_new_write().has_value());
  run.status = DurableRunStatus::failed;
  EXPECT_EQ(run.validate_new_write().error().kind(), Kind::FailedWithoutDiagnostic);
  EXPECT_FALSE(RunRecord{.status = DurableRunStatus::waiting}.terminal_projection().has_value());
  EXPECT_EQ(RunRecord{.status = DurableRunStatus::cancelled}.terminal_projection(),
            (RunTerminalProjection{.status = DurableRunStatus::cancelled}));

  run.apply_legacy_status_update(DurableRunStatus::failed, "ignored");
  EXPECT_FALSE(run.output_preview.has_value());
  EXPECT_EQ(run.terminal_error, (RunTerminalError{"legacy_status_update_failed", "run failed"}));
  run.apply_legacy_status_update(DurableRunStatus::cancelled, "ignored");
  EXPECT_EQ(run.terminal_error, (RunTerminalError{"legacy_status_update_cancelled", "run cancelled"}));
  run.apply_legacy_status_update(DurableRunStatus::running, std::nullopt);
  EXPECT_FALSE(run.terminal_error.has_value());
  run.apply_legacy_status_update(DurableRunStatus::completed, "done");
  EXPECT_EQ(run.output_preview, "done");
  EXPECT_TRUE(run.validate_new_write().has_value());

  // matches / apply_to
  RunTerminalProjection projection{.output_preview = std::nullopt, .status = DurableRunStatus::completed};
  EXPECT_FALSE(projection.matches(run));  // only the preview differs
  projection.apply_to(run);
  EXPECT_TRUE(projection.matches(run));
  EXPECT_FALSE(run.output_preview.has_value());

  run.structured_output = base::Json::object();
  run.normalize_for_admission();
  EXPECT_EQ(run.status, DurableRunStatus::queued);
  EXPECT_EQ(run.structured_output, base::Json::object());
  EXPECT_NE(base::to_json_text(run).find(R"("structured_output":{})"), std::string::npos);
}

TEST(RuntimeConfigSnapshotRef, ValidationTexts) {
  struct Case {
    RuntimeConfigSnapshotRef snapshot;
    std::optional<std::string_view> error;
  };
  const std::vector<Case> cases = {
      {{0, " ", ""}, "runtime config generation must be positive"},
      {{1, "   ", "d"}, "runtime config snapshot identity is empty"},
      {{1, "e", "\t\n"}, "runtime config snapshot identity is empty"},
      {{1, "e", "d"}, std::nullopt},
  };
  for (const auto& c : cases) {
    const RunRecord run{.config_snapshot = c.snapshot};
    auto result = run.validate_provenance();
    EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error()), c.error);
  }
  EXPECT_TRUE(RunRecord{}.validate_provenance().has_value());
}

TEST(StreamCursorRef, ReadingBothForms) {
  const std::string current =
      R"({"position":{"family":"display","scope":"s","sequence":3},"created_at":"2026-01-01T00:00:00Z"})";
  auto read = base::from_json_text<StreamCursorRef>(current);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), current);
  EXPECT_EQ(base::to_json_text(base::from_json_text<StreamCursorRef>(
                R"({"position":{"family":"display","scope":"s","sequence":3,"backend_cursor":"b"},)"
                R"("created_at":"2026-01-01T00:00:00Z","metadata":{"m":1}})")
                                   .value()),
            R"({"position":{"family":"display","scope":"s","sequence":3,"backend_cursor":"b"},)"
            R"("created_at":"2026-01-01T00:00:00Z","metadata":{"m":1}})");

  auto legacy = base::from_json_text<StreamCursorRef>(
      R"({"family":"display","scope":"s","sequence":3,"created_at":"2026-01-01T00:00:00Z"})");
  ASSERT_TRUE(legacy.has_value()) << legacy.error().display();
  EXPECT_EQ(base::to_json_text(*legacy), current);
  auto with_cursor = base::from_json_text<StreamCursorRef>(
      R"({"family":"raw_runtime","scope":"s","sequence":1,"cursor":"b","created_at":"2026-01-01T00:00:00Z","metadata":{"a":1}})");
  ASSERT_TRUE(with_cursor.has_value());
  EXPECT_EQ(with_cursor->position.backend_cursor, "b");

  const std::string untagged = "data did not match any variant of untagged enum StreamCursorRefWire";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {current.substr(0, current.size() - 1) + R"(,"extra":1})", untagged},
      {R"({"family":"display","scope":"s","sequence":3,"created_at":"2026-01-01T00:00:00Z","extra":1})", untagged},
      {R"({"family":"Display","scope":"s","sequence":3,"created_at":"2026-01-01T00:00:00Z"})",
       "unknown stream cursor family: Display"},
      {R"({"position":{"family":"display","scope":"s","sequence":3}})", untagged},
      {"[]", untagged},
  };
  for (const auto& c : cases) {
    auto failed = base::from_json_text<StreamCursorRef>(c.text);
    ASSERT_FALSE(failed.has_value()) << c.text;
    EXPECT_EQ(failed.error().message, c.error);
  }
}

TEST(StreamCursorRef, RunScopeAndProgression) {
  const auto cursor = [](stream::ReplayCursorFamily family, std::string scope, std::uint64_t sequence) {
    return StreamCursorRef{.position = {.family = family, .scope = stream::ReplayScope(std::move(scope)),
                                        .sequence = sequence}};
  };
  using F = stream::ReplayCursorFamily;
  EXPECT_TRUE(cursor(F::display, "run:run_1", 0).validate_for_run(core::RunId("run_1")).has_value());
  EXPECT_TRUE(cursor(F::replay_event, "run:run_1", 0).validate_for_run(core::RunId("run_1")).has_value());
  EXPECT_EQ(cursor(F::raw_runtime, "run:run_2", 0).validate_for_run(core::RunId("run_1")).error().display(),
            "expected cursor scope run:run_1, received run:run_2");

  struct Case {
    StreamCursorRef next;
    StreamCursorRef previous;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {cursor(F::raw_runtime, "a", 4), cursor(F::raw_runtime, "a", 7), "raw_runtime cursor for a regressed from 7 to 4"},
      {cursor(F::raw_runtime, "a", 4), cursor(F::display, "a", 7), std::nullopt},
      {cursor(F::raw_runtime, "a", 4), cursor(F::raw_runtime, "b", 7), std::nullopt},
      {cursor(F::raw_runtime, "a", 7), cursor(F::raw_runtime, "a", 7), std::nullopt},
      {cursor(F::display, "a", 8), cursor(F::display, "a", 7), std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = c.next.validate_progression(c.previous);
    EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error().display()), c.error);
  }
}

TEST(DurableRunStatus, Conversions) {
  EXPECT_EQ(from_lifecycle(core::RunLifecycle::cancelled), DurableRunStatus::cancelled);
  EXPECT_EQ(from_lifecycle(core::RunLifecycle::starting), DurableRunStatus::starting);
  EXPECT_EQ(base::to_json_text(DurableRunStatus::waiting), R"("waiting")");
  EXPECT_EQ(base::from_json_text<ExecutionStatus>(R"("Pending")").error().message,
            "unknown variant `Pending`, expected one of `pending`, `running`, `waiting`, `completed`, `failed`, "
            "`cancelled`");
}

}  // namespace
}  // namespace quorvantis::session
