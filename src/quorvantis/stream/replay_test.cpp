#include "quorvantis/stream/replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/core/protocol.hpp"
#include "quorvantis/stream/display_message.hpp"

namespace quorvantis::stream {
namespace {

base::Timestamp at(std::string_view text) { return *base::parse_rfc3339(text); }

const std::string kFullMessage =
    R"({"schema":"custom.v2","sequence":4,"session_id":"s1","run_id":"r1","agent_id":"","agent_name":"Helper",)"
    R"("timestamp":"2026-01-02T03:04:05.123Z","trace_context":{"trace_id":"t","span_id":"sp","metadata":{"a":1}},)"
    R"("type":"TOOL_CALL_RESULT","payload":{"a":null,"b":[1,2.5]},"preview":"","visibility":"diagnostic",)"
    R"("metadata":{"x":"y"}})";

void expect_round_trip(const std::string& text) {
  auto read = base::from_json_text<ReplayEvent>(text);
  ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
  auto written = base::try_to_json_text(*read);
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(*written, text);
}

TEST(DisplayMessage, CreatedMessageWritesItsSevenKeys) {
  const base::ManualClock clock(at("2026-03-04T05:06:07Z"));
  const auto message = DisplayMessage::create(3, "s1", "r1", DisplayMessageKind::run_started, clock);
  EXPECT_EQ(base::to_json_text(message),
            R"({"schema":"quorvantis.display.v1","sequence":3,"session_id":"s1","run_id":"r1",)"
            R"("timestamp":"2026-03-04T05:06:07Z","type":"RUN_STARTED","visibility":"public"})");
  EXPECT_EQ(default_display_schema(), "quorvantis.display.v1");

  auto previewed = DisplayMessage(message).with_preview("one").with_preview("two");
  EXPECT_EQ(previewed.preview, "two");
  auto later = message;
  later.timestamp += std::chrono::nanoseconds(1);
  EXPECT_NE(later, message);
}

TEST(DisplayMessage, FullyPopulatedRoundTripsAndReadsWithDefaults) {
  auto read = base::from_json_text<DisplayMessage>(kFullMessage);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), kFullMessage);

  // Only the required keys: defaults filled, schema and visibility written back, null payload and
  // an empty trace context left out.
  const std::string minimal =
      R"({"sequence":1,"session_id":"s","run_id":"r","timestamp":"2026-01-01T00:00:00Z","type":"RUN_QUEUED",)"
      R"("payload":null,"trace_context":{"metadata":{}},"extra":7})";
  auto bare = base::from_json_text<DisplayMessage>(minimal);
  ASSERT_TRUE(bare.has_value()) << bare.error().display();
  EXPECT_EQ(bare->schema, "quorvantis.display.v1");
  EXPECT_EQ(bare->visibility, DisplayVisibility::public_);
  EXPECT_TRUE(bare->payload.is_null());
  EXPECT_EQ(base::to_json_text(*bare),
            R"({"schema":"quorvantis.display.v1","sequence":1,"session_id":"s","run_id":"r",)"
            R"("timestamp":"2026-01-01T00:00:00Z","type":"RUN_QUEUED","visibility":"public"})");

  // Exact equality: 1 and 1.0 differ.
  auto other = *read;
  other.metadata["x"] = 1;
  auto float_one = other;
  float_one.metadata["x"] = 1.0;
  EXPECT_NE(other, float_one);
}

TEST(DisplayMessage, ReaderErrors) {
  const std::string base_keys = R"("sequence":1,"session_id":"s","run_id":"r","timestamp":"2026-01-01T00:00:00Z")";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"session_id":"s","run_id":"r","timestamp":"2026-01-01T00:00:00Z","type":"RUN_QUEUED"})",
       "missing field `sequence`"},
      {"{" + base_keys + "}", "missing field `type`"},
      {R"({"sequence":1,"sequence":2,"session_id":"s","run_id":"r","timestamp":"2026-01-01T00:00:00Z","type":"RUN_QUEUED"})",
       "duplicate field `sequence`"},
      {"{" + base_keys + R"(,"type":"run_started"})", "unknown variant `run_started`, expected one of `RUN_QUEUED`"},
      {"{" + base_keys + R"(,"type":"RUN_QUEUED","visibility":"PUBLIC"})",
       "unknown variant `PUBLIC`, expected one of `public`, `diagnostic`, `internal`"},
  };
  for (const auto& c : cases) {
    auto read = base::from_json_text<DisplayMessage>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_TRUE(read.error().message.starts_with(c.error)) << read.error().message;
  }
}

TEST(ReplayEvent, EveryKindRoundTrips) {
  const std::string head = R"({"scope":"run:r1","sequence":7,"timestamp":"2026-01-02T03:04:05.500Z","event":)";
  const std::string display_body = kFullMessage.substr(1);
  const std::vector<std::string> events = {
      head + R"({"kind":"display_message",)" + display_body + "}",
      head + R"({"kind":"environment_lifecycle","operationKind":"bind","sessionId":"s1","runId":"r1",)"
             R"("bindingVersion":2,"environment":{"root":"/w"},"operationId":"op1","extra":{"k":true}}})",
      head + R"({"kind":"environment_lifecycle","operationKind":"bind","sessionId":"s1","runId":"r1",)"
             R"("bindingVersion":0,"environment":null}})",
      head + R"({"kind":"raw","a":1,"b":{"c":[]}},"metadata":{"m":1}})",
      head + R"({"kind":"snapshot","scope":"run:r1","revision":2,"cursor":{"family":"display","scope":"run:r1",)"
             R"("sequence":9},"display_messages":[)" + kFullMessage + R"(],"metadata":{"n":1}}})",
      head + R"({"kind":"heartbeat"}})",
      head + R"({"kind":"terminal","marker":{"kind":"run_completed"}}})",
      head + R"({"kind":"terminal","marker":{"kind":"run_failed","code":"model_error","message":"boom"}}})",
      head + R"({"kind":"terminal","marker":{"kind":"run_cancelled","reason":"user"}}})",
  };
  for (const auto& text : events) expect_round_trip(text);
}

TEST(ReplayEvent, Constructors) {
  const base::ManualClock clock(at("2026-01-01T00:00:00Z"));
  const auto heartbeat = ReplayEvent::create(ReplayScope("a"), 1, ReplayHeartbeat{}, clock);
  EXPECT_EQ(base::to_json_text(heartbeat),
            R"({"scope":"a","sequence":1,"timestamp":"2026-01-01T00:00:00Z","event":{"kind":"heartbeat"}})");

  auto message = DisplayMessage::create(7, "s", "r", DisplayMessageKind::run_finished,
                                        base::ManualClock(at("2025-05-05T05:05:05.000001Z")));
  const auto event = ReplayEvent::display(ReplayScope("d"), message);
  EXPECT_EQ(event.sequence, 7u);
  EXPECT_EQ(event.timestamp, message.timestamp);
  EXPECT_EQ(base::to_json_text(event),
            R"({"scope":"d","sequence":7,"timestamp":"2025-05-05T05:05:05.000001Z","event":{"kind":"display_message",)"
            R"("schema":"quorvantis.display.v1","sequence":7,"session_id":"s","run_id":"r",)"
            R"("timestamp":"2025-05-05T05:05:05.000001Z","type":"RUN_FINISHED","visibility":"public"}})");
  EXPECT_EQ(ReplayEvent::display_at(ReplayScope("d"), 9, message).sequence, 9u);
}

TEST(ReplayEvent, RawPayloads) {
  const auto raw_event = [](base::Json value) {
    return ReplayEvent{.scope = ReplayScope("s"), .timestamp = at("2026-01-01T00:00:00Z"),
                       .event = ReplayRaw{std::move(value)}};
  };
  // Null is written as the bare tag, which reads back as an empty object.
  auto written = base::try_to_json_text(raw_event(nullptr));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(*written, R"({"scope":"s","sequence":0,"timestamp":"2026-01-01T00:00:00Z","event":{"kind":"raw"}})");
  EXPECT_EQ(std::get<ReplayRaw>(base::from_json_text<ReplayEvent>(*written)->event).value, base::Json::object());

  struct Case {
    base::Json payload;
    std::string error;
  };
  const std::vector<Case> refused = {
      {true, "cannot serialize tagged newtype variant ReplayEventKind::Raw containing a boolean"},
      {3, "cannot serialize tagged newtype variant ReplayEventKind::Raw containing an integer"},
      {"x", "cannot serialize tagged newtype variant ReplayEventKind::Raw containing a string"},
      {base::Json::array(), "cannot serialize tagged newtype variant ReplayEventKind::Raw containing a sequence"},
      // The tag key inside the payload would be written twice and never read back.
      {{{"kind", "x"}, {"a", 1}},
       "cannot serialize tagged newtype variant ReplayEventKind::Raw containing the tag key `kind`"},
  };
  for (const auto& c : refused) {
    const auto event = raw_event(c.payload);
    auto text = base::try_to_json_text(event);
    ASSERT_FALSE(text.has_value()) << c.payload.dump();
    EXPECT_EQ(text.error(), c.error);
    auto durable = core::try_to_versioned_json(event);
    ASSERT_FALSE(durable.has_value());
    EXPECT_EQ(durable.error(), c.error);
  }

  auto durable = core::try_to_versioned_json(raw_event({{"a", 1}}));
  ASSERT_TRUE(durable.has_value());
  EXPECT_EQ(*durable,
            R"({"schema":"quorvantis.stream.replay_event","version":1,"payload":{"scope":"s","sequence":0,)"
            R"("timestamp":"2026-01-01T00:00:00Z","event":{"kind":"raw","a":1}}})");
  EXPECT_EQ(core::from_versioned_json<ReplayEvent>(*durable).value(), raw_event({{"a", 1}}));
}

TEST(ReplayEvent, ReaderErrors) {
  const std::string head = R"({"scope":"s","sequence":1,"timestamp":"2026-01-01T00:00:00Z","event":)";
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {head + "{}}", "missing field `kind`"},
      {head + R"({"kind":"bogus"}})",
       "unknown variant `bogus`, expected one of `display_message`, `environment_lifecycle`, `raw`, `snapshot`, "
       "`heartbeat`, `terminal`"},
      {head + R"({"kind":"terminal"}})", "missing field `marker`"},
      {head + R"({"kind":"terminal","marker":{"kind":"run_failed","code":"c"}}})", "missing field `message`"},
      {head + R"({"kind":"terminal","marker":{"kind":"run_cancelled","reason":"a","reason":"b"}}})",
       "duplicate field `reason`"},
      {R"({"scope":"s","timestamp":"2026-01-01T00:00:00Z","event":{"kind":"heartbeat"}})",
       "missing field `sequence`"},
      {head + R"({"kind":"environment_lifecycle","operationKind":"x","session_id":"s","runId":"r",)"
              R"("bindingVersion":1,"environment":{}}})",
       "missing field `sessionId`"},
  };
  for (const auto& c : cases) {
    auto read = base::from_json_text<ReplayEvent>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.error);
  }
}

TEST(ReplayCursor, FormsAndValidation) {
  for (const std::string text : {R"({"family":"raw_runtime","scope":"run:r","sequence":3})",
                                 R"({"family":"replay_event","scope":"x","sequence":0,"backend_cursor":"opaque"})"}) {
    auto read = base::from_json_text<ReplayCursor>(text);
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(base::to_json_text(*read), text);
  }
  EXPECT_EQ(base::from_json_text<ReplayCursor>(R"({"family":"Display","scope":"x","sequence":0})").error().message,
            "unknown variant `Display`, expected one of `raw_runtime`, `display`, `replay_event`");

  const ReplayCursor cursor{.family = ReplayCursorFamily::display, .scope = ReplayScope("a"), .sequence = 1};
  struct Case {
    ReplayCursorFamily family;
    std::string scope;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {ReplayCursorFamily::display, "a", ""},
      {ReplayCursorFamily::replay_event, "b",
       "invalid replay cursor: cursor family display does not match requested family replay_event"},
      {ReplayCursorFamily::display, "b", "invalid replay cursor: cursor scope a does not match requested scope b"},
  };
  for (const auto& c : cases) {
    auto result = cursor.validate(c.family, ReplayScope(c.scope));
    EXPECT_EQ(result.has_value() ? "" : result.error().display(), c.error);
  }
}

TEST(ReplaySnapshot, ValidationAndForms) {
  ReplaySnapshot snapshot{.revision = 1};
  EXPECT_EQ(snapshot.validate(ReplayCursorFamily::display, ReplayScope("a")).error().display(),
            "invalid replay cursor: snapshot scope <missing> does not match requested scope a");
  snapshot.scope = ReplayScope("a");
  EXPECT_TRUE(snapshot.validate(ReplayCursorFamily::display, ReplayScope("a")).has_value());
  EXPECT_EQ(snapshot.validate(ReplayCursorFamily::display, ReplayScope("b")).error().detail(),
            "snapshot scope a does not match requested scope b");
  snapshot.cursor = ReplayCursor{.family = ReplayCursorFamily::display, .scope = ReplayScope("z")};
  EXPECT_EQ(snapshot.validate(ReplayCursorFamily::display, ReplayScope("a")).error().detail(),
            "cursor scope z does not match requested scope a");

  // Only the revision is required.
  auto bare = base::from_json_text<ReplaySnapshot>(R"({"revision":4})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, ReplaySnapshot{.revision = 4});
  EXPECT_EQ(base::from_json_text<ReplaySnapshot>(R"({"scope":"a"})").error().message, "missing field `revision`");

  const std::string full = R"({"scope":"a","revision":2,"cursor":{"family":"display","scope":"a","sequence":5},)"
                           R"("display_messages":[)" + kFullMessage + R"(],"metadata":{"k":"v"}})";
  auto read = base::from_json_text<ReplaySnapshot>(full);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), full);
}

TEST(ReplaySnapshot, BareVersionZeroCursorIsDisplay) {
  const std::string legacy = R"({"scope":"a","revision":1,"cursor":{"scope":"a","sequence":5}})";
  auto read = core::from_versioned_json<ReplaySnapshot>(legacy);
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(read->cursor->family, ReplayCursorFamily::display);
  EXPECT_EQ(core::to_versioned_json(*read),
            R"({"schema":"quorvantis.stream.replay_snapshot","version":1,"payload":{"scope":"a","revision":1,)"
            R"("cursor":{"family":"display","scope":"a","sequence":5}}})");
  // A cursor that is not an object is left to the reader.
  EXPECT_FALSE(core::from_versioned_json<ReplaySnapshot>(R"({"revision":1,"cursor":5})").has_value());
  EXPECT_TRUE(core::from_versioned_json<ReplaySnapshot>(R"({"revision":1,"cursor":null})").has_value());

  // Inside an envelope, or as a snapshot event's body, the family is required.
  const auto enveloped = core::from_versioned_json<ReplaySnapshot>(
      R"({"schema":"quorvantis.stream.replay_snapshot","version":1,"payload":)" + legacy + "}");
  ASSERT_FALSE(enveloped.has_value());
  EXPECT_EQ(enveloped.error().display(), "invalid durable JSON: missing field `family`");
  const auto event = base::from_json_text<ReplayEvent>(
      R"({"scope":"a","sequence":1,"timestamp":"2026-01-01T00:00:00Z","event":{"kind":"snapshot","revision":1,)"
      R"("cursor":{"scope":"a","sequence":5}}})");
  ASSERT_FALSE(event.has_value());
  EXPECT_EQ(event.error().message, "missing field `family`");
}

TEST(ReplayError, DisplayTexts) {
  EXPECT_EQ(ReplayError::not_found("x").display(), "stream record not found: x");
  EXPECT_EQ(ReplayError::invalid_cursor("x").display(), "invalid replay cursor: x");
  EXPECT_EQ(ReplayError::poisoned_lock().display(),
            "stream operation failed: poisoned lock: another task failed inside");
  EXPECT_EQ(run_scope("run_1").str(), "run:run_1");
}

}  // namespace
}  // namespace quorvantis::stream
