// Delegation end to end on one SQLite file: a durable runtime whose scripted parent delegates to a
// scripted child, read back with the sqlite3 tool.

#include <gtest/gtest.h>

#include <atomic>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/durable/runtime_testing.hpp"
#include "quorvantis/async/event.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::durable::delegation_test {
namespace {

using subagent::SubagentConfig;
using subagent::supervisor::BackgroundSubagentSupervisor;
using testing::DurableFixture;
using testing::kDurableSession;
using tools::test_support::call_of;

constexpr std::string_view kChildText = "the child found it";

base::Json delegate_args() { return {{"subagent_name", "researcher"}, {"prompt", "look it up"}}; }

// Runs the input live on the runtime's session and records it as a durable run ends; with the
// session's context the run left.
AgentLiveStreamResult run_durably(AgentRuntime& runtime) {
  const auto input = runtime::AgentInput::text("go");
  auto started = spawn_live_run(runtime.session().agent(), runtime.session().context(), input);
  auto finished = async::block_on(runtime.finish_stream(std::move(started), input));
  if (!finished) throw std::runtime_error(finished.error().display());
  return AgentLiveStreamResult{runtime.session().context(), std::move(*finished)};
}

const model::ToolReturnPart* tool_return(const context::AgentContext& context, std::string_view tool_name) {
  for (const auto& message : context.message_history.get()) {
    const auto* request = std::get_if<model::ModelRequest>(&message);
    if (!request) continue;
    for (const auto& part : request->parts) {
      const auto* returned = std::get_if<model::ToolReturnPart>(&part);
      if (returned && returned->name == tool_name) return returned;
    }
  }
  return nullptr;
}

std::string run_row(const DurableFixture& f, const std::string& run_id) {
  return f.sql("SELECT json_extract(record, '$.payload.status'), json_extract(record, '$.payload.output_preview') "
               "FROM run_records WHERE run_id = '" + run_id + "'");
}

TEST(DurableDelegation, ABlockingChildsRecordsLandInTheParentsRun) {
  DurableFixture f;
  const auto child = std::make_shared<const runtime::Agent>(
      std::make_shared<model::TestModel>(model::TestModel::with_text(std::string(kChildText))));
  auto parent_model = std::make_shared<model::TestModel>(model::TestModel::with_responses(
      {runtime::test_support::calling({call_of("call_1", "delegate", delegate_args())}),
       model::ModelResponse::text("parent done")}));
  auto runtime = f.runtime(AgentBuilder(parent_model)
                               .subagent_delegation_mode(SubagentDelegationMode::blocking)
                               .subagent(SubagentConfig("researcher", child)));

  const auto finished = run_durably(runtime);
  const auto run_id = finished.stream_result.result.state.run_id.str();
  EXPECT_EQ(finished.stream_result.result.output, "parent done");
  const auto* delegated = tool_return(finished.context, "delegate");
  ASSERT_NE(delegated, nullptr);
  EXPECT_EQ(delegated->content.at("output"), kChildText);
  ASSERT_EQ(finished.context.subagent_history.size(), 1u);
  const auto& child_agent_id = finished.context.subagent_history.begin()->first;

  EXPECT_EQ(run_row(f, run_id), "completed|parent done\n");
  EXPECT_EQ(f.sql("SELECT DISTINCT json_extract(record, '$.payload.source.agent_id'), "
                  "json_extract(record, '$.payload.source.task_id') FROM stream_records WHERE run_id = '" + run_id +
                  "' AND json_extract(record, '$.payload.source.kind') = 'subagent'"),
            child_agent_id + "|" + delegated->content.at("task_id").get<std::string>() + "\n");
  EXPECT_EQ(f.sql("SELECT COUNT(*) FROM stream_publication_outbox"), "0\n");
}

TEST(DurableDelegation, ABackgroundChildsResultIsTakenByTheWait) {
  DurableFixture f;
  auto session = storage::testing::session_at(std::string(kDurableSession));
  session.profile = "default";
  ASSERT_TRUE(async::block_on(f.sqlite.save_session(session)).has_value());
  subagent::supervisor::BackgroundSubagentSupervisorOptions options;
  options.store = f.store;
  const auto supervisor = BackgroundSubagentSupervisor::with_options({}, std::move(options));

  // The child holds until the parent's model asks for the wait, so the wait owns the result.
  auto release = std::make_shared<async::Event>();
  const auto child = std::make_shared<const runtime::Agent>(std::make_shared<model::FunctionModel>(
      [release](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
                model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        co_await release->wait();
        co_return model::ModelResponse::text(std::string(kChildText));
      }));
  auto turns = std::make_shared<std::atomic<int>>(0);
  auto parent_model = std::make_shared<model::FunctionModel>(
      [release, turns](std::vector<model::ModelMessage>, std::optional<model::ModelSettings>,
                       model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        std::vector<model::ToolCallPart> calls;
        switch ((*turns)++) {
          case 0:
            calls.push_back(call_of("call_1", "delegate", delegate_args()));
            co_return runtime::test_support::calling(std::move(calls));
          case 1:
            release->set();
            calls.push_back(call_of("call_2", "wait_subagent"));
            co_return runtime::test_support::calling(std::move(calls));
          default:
            co_return model::ModelResponse::text(std::string("parent done"));
        }
      });
  auto runtime = f.runtime(AgentBuilder(parent_model)
                               .subagent_delegation_mode(SubagentDelegationMode::async)
                               .background_supervisor(supervisor)
                               .subagent(SubagentConfig("researcher", child)));

  const auto finished = run_durably(runtime);
  const auto run_id = finished.stream_result.result.state.run_id.str();
  EXPECT_EQ(finished.stream_result.result.output, "parent done");
  ASSERT_EQ(supervisor->known_task_ids().size(), 1u);
  const auto attempt_id = supervisor->known_task_ids()[0].str();

  const std::string expected_row =
      "completed|delivered|wait:" + attempt_id + "|sdk-host-|" + std::string(kDurableSession) + "|" + run_id + "\n";
  const auto attempt_row = [&] {
    return f.sql("SELECT execution_status, delivery_status, json_extract(record, '$.payload.delivered_claim_id'), "
                 "substr(owner_host_instance_id, 1, 9), parent_session_id, parent_run_id "
                 "FROM background_subagent_records");
  };
  EXPECT_EQ(attempt_row(), expected_row);
  EXPECT_EQ(run_row(f, run_id), "completed|parent done\n");
  EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.event.tool_return.content.results[0].result') "
                  "FROM stream_records WHERE run_id = '" + run_id + "' AND json_extract(record, "
                  "'$.payload.event.tool_return.name') = 'wait_subagent'"),
            std::string(kChildText) + "\n");
  EXPECT_EQ(f.sql("SELECT COUNT(*) FROM stream_publication_outbox"), "0\n");
}

}  // namespace
}  // namespace quorvantis::agent::durable::delegation_test
