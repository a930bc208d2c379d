#include "quorvantis/runtime/trace.hpp"

#include <gtest/gtest.h>

#include "quorvantis/runtime/test_support.hpp"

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
