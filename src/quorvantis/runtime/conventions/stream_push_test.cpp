#include "quorvantis/runtime/conventions/stream_push.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace quorvantis::runtime {
namespace {

stream::AgentStreamRecord tool_return_record(bool flag_value, bool with_flag) {
  model::ToolReturnPart part;
  part.tool_call_id = "c1";
  part.name = "shot";
  part.private_metadata["quorvantis_tool_return_content_parts"] = base::Json::array({{{"kind", "image_url"}, {"url", "u"}}});
  if (with_flag) part.private_metadata["quorvantis_geometry_bound_immutable_media"] = flag_value;
  stream::AgentStreamRecord record;
  record.event = stream::ToolReturnEvent{3, part};
  return record;
}

TEST(StreamPush, NumbersByPositionAndKeepsForwardedSources) {
  StreamRecords records;
  push_stream_event(&records, stream::RunStartEvent{});
  push_stream_event(&records, stream::CustomEvent{});
  stream::AgentStreamRecord forwarded;
  forwarded.sequence = 57;
  forwarded.source = stream::AgentStreamSource{};
  forwarded.source->agent_name = "child";
  forwarded.source->source_sequence = 57;
  push_stream_record(&records, forwarded);

  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].sequence, i);
  EXPECT_FALSE(records[0].source);
  ASSERT_TRUE(records[2].source);
  EXPECT_EQ(records[2].source->agent_name, "child");
  EXPECT_EQ(records[2].source->source_sequence, 57u);

  // Without a list nothing happens.
  push_stream_event(nullptr, stream::RunStartEvent{});
  push_stream_record(nullptr, forwarded);
}

TEST(StreamPush, DurableProjectionDropsOnlyGeometryBoundMedia) {
  struct Case {
    bool with_flag;
    bool flag;
    bool parts_kept;
  };
  for (const auto& c : {Case{true, true, false}, Case{true, false, true}, Case{false, false, true}}) {
    StreamRecords records;
    push_stream_event(&records, stream::RunStartEvent{});
    push_stream_record(&records, tool_return_record(c.flag, c.with_flag));
    const auto projected = project_stream_records_for_durable_evidence(records);
    ASSERT_EQ(projected.size(), 2u);
    EXPECT_EQ(projected[0], records[0]);
    // A return the projection leaves alone is the live record's own value, not a copy of it.
    const auto* live_value = &*std::get<stream::ToolReturnEvent>(std::as_const(records)[1].event).tool_return;
    const auto* durable_value = &*std::get<stream::ToolReturnEvent>(std::as_const(projected)[1].event).tool_return;
    EXPECT_EQ(live_value == durable_value, c.parts_kept);
    const auto& live = *std::get<stream::ToolReturnEvent>(records[1].event).tool_return;
    const auto& durable = *std::get<stream::ToolReturnEvent>(projected[1].event).tool_return;
    EXPECT_TRUE(live.private_metadata.contains("quorvantis_tool_return_content_parts"));
    EXPECT_EQ(durable.private_metadata.contains("quorvantis_tool_return_content_parts"), c.parts_kept);
    EXPECT_EQ(projected[1].sequence, 1u);
  }
}

}  // namespace
}  // namespace quorvantis::runtime
