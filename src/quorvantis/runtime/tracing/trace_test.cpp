#include "quorvantis/runtime/tracing/trace.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quorvantis/runtime/runtime_testing.hpp"

namespace quorvantis::runtime {
namespace {

using test_support::RecordingTraceRecorder;

TEST(ActiveSpan, ClosesExactlyOnce) {
  auto recorder = std::make_shared<RecordingTraceRecorder>();
  {
    auto span = ActiveSpan::start(recorder, SpanSpec("quorvantis.loop.step"), {}, "loop_step_dropped");
    span.record_event(SpanEvent("e").with_attribute("k", 1));
    span.close(SpanStatus::ok());
    span.close(SpanStatus::failed("late"));
    span.record_event(SpanEvent("after close"));
  }
  {
    auto dropped = ActiveSpan::start(recorder, SpanSpec("quorvantis.loop.step"), {}, "loop_step_dropped");
    auto moved = std::move(dropped);  // one span, one close
  }
  const auto spans = recorder->spans();
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].close_calls, 1);
  EXPECT_EQ(spans[0].status, SpanStatus::ok());
  ASSERT_EQ(spans[0].events.size(), 1u);
  EXPECT_EQ(spans[0].events[0].attributes.at("k"), 1);
  EXPECT_EQ(spans[1].close_calls, 1);
  EXPECT_EQ(spans[1].status, SpanStatus::failed("loop_step_dropped"));
}

TEST(ActiveSpan, ADroppedSpanClosesOnceWithItsDropStatusHoweverItWasGiven) {
  const std::string owned_text = "owned_dropped";
  using Start = std::function<ActiveSpan(TraceRecorderPtr, std::string)>;
  const std::vector<std::pair<std::string, Start>> starts = {
      {"owned", [&](TraceRecorderPtr r, std::string name) { return ActiveSpan::start(r, SpanSpec(name), {}, owned_text); }},
      {"constant", [](TraceRecorderPtr r, std::string name) {
         return ActiveSpan::start_with_constant_drop_status(r, SpanSpec(name), {}, "constant_dropped");
       }}};
  for (const auto& [name, start] : starts) {
    SCOPED_TRACE(name);
    auto recorder = std::make_shared<RecordingTraceRecorder>();
    {
      // Dropped after two moves; and replaced by a move-assignment, which drops what it replaces.
      auto first = start(recorder, "moved");
      auto second = std::move(first);
      std::optional<ActiveSpan> kept;
      kept.emplace(std::move(second));
      auto replaced = start(recorder, "replaced");
      replaced = start(recorder, "replacing");
      // Closed by hand: the drop status is not used.
      start(recorder, "closed").close(SpanStatus::ok());
    }
    const std::string status = name == "owned" ? "owned_dropped" : "constant_dropped";
    for (const auto& [span, expected] : std::vector<std::pair<std::string, SpanStatus>>{
             {"moved", SpanStatus::failed(status)},
             {"replaced", SpanStatus::failed(status)},
             {"replacing", SpanStatus::failed(status)},
             {"closed", SpanStatus::ok()}}) {
      const auto named = recorder->spans_named(span);
      ASSERT_EQ(named.size(), 1u) << span;
      EXPECT_EQ(named[0].close_calls, 1) << span;
      EXPECT_EQ(named[0].status, expected) << span;
    }
  }
}

TEST(NoopTraceRecorder, SpansCarryTheParentPosition) {
  const NoopTraceRecorder recorder;
  const auto bare = recorder.start_span(SpanSpec("x"), {});
  EXPECT_EQ(bare.id, "");
  EXPECT_EQ(bare.context, core::TraceContext{});

  core::TraceContext parent;
  parent.trace_id = "t";
  parent.span_id = "s";
  parent.metadata["k"] = "v";
  const auto nested = recorder.start_span(SpanSpec("y"), parent);
  EXPECT_EQ(nested.id, "s");
  EXPECT_EQ(nested.context, parent);
}

TEST(SpanEvent, LaterAttributeReplacesEarlier) {
  const auto event = SpanEvent("e").with_attribute("a", 1).with_attribute("a", 2).with_attribute("b", true);
  EXPECT_EQ(event.attributes.size(), 2u);
  EXPECT_EQ(event.attributes.at("a"), 2);
}

}  // namespace
}  // namespace quorvantis::runtime
