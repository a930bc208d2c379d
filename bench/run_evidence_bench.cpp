// Recording a finished durable run of 10,000 stream records (`RunRecorder::record_result` with its
// publication flush), after session histories of 10 and 1,000 turns, against committing the very
// same evidence with `commit_run_evidence` and delivering it to the same archive and replay log, on
// the same file in the same run. The ratio's excess over 1 is what recording adds to the store's
// own work: exporting the session's state and projecting the records into display messages and
// replay events.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/publication_flush.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/runtime/runtime_testing.hpp"
#include "quorvantis/session/store/forwarding_recorders_testing.hpp"
#include "quorvantis/storage/replay/replay_log.hpp"
#include "quorvantis/storage/replay/stream_archive.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace {

using namespace quorvantis;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kRecords = 10'000;
const std::string kSessionId = "session_bench";

// A prompt with a tool return, then a text answer with a tool call: a few hundred bytes each.
void add_turns(context::AgentContext& context, int turns) {
  for (int i = 0; i < turns; ++i) {
    const std::string id = "call_" + std::to_string(i);
    model::ModelRequest request;
    model::UserPromptPart prompt;
    prompt.content.push_back(model::TextContent{std::string(200, 'q')});
    request.parts.push_back(std::move(prompt));
    model::ToolReturnPart tool_return;
    tool_return.tool_call_id = id;
    tool_return.name = "read";
    tool_return.content = std::string(200, 'r');
    request.parts.push_back(std::move(tool_return));
    context.message_history.emplace_back(std::move(request));
    auto response = model::ModelResponse::text(std::string(200, 'a'));
    model::ToolCallPart call;
    call.id = id;
    call.name = "read";
    call.arguments = model::ToolArguments::parsed({{"path", "/tmp/x"}});
    response.parts.push_back(std::move(call));
    context.message_history.emplace_back(std::move(response));
  }
}

// A completed run of streamed text deltas, each its own display message.
agent::AgentStreamResult stream_result() {
  agent::AgentStreamResult result;
  result.result.output = "done";
  result.result.state.status = core::RunLifecycle::completed;
  result.result.state.conversation_id = core::ConversationId("conv_bench");
  result.records.reserve(kRecords);
  for (std::uint64_t s = 0; s < kRecords; ++s) {
    result.records.push_back(
        {.sequence = s, .event = stream::ModelStreamEvent{.step = 1, .event = model::PartDelta::text(0, "token ")}});
  }
  return result;
}

// The commit with every mention of one run id turned into another.
session::RunEvidenceCommit renamed(const session::RunEvidenceCommit& commit, const std::string& from,
                                   const std::string& to) {
  auto text = base::to_json_text(commit);
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return base::from_json_text<session::RunEvidenceCommit>(text).value();
}

void BM_PersistStreamResultRatio(benchmark::State& state) {
  const int turns = static_cast<int>(state.range(0));
  const base::testing::ScratchDir scratch("quorvantis-run-evidence-bench");
  const auto path = (scratch.path() / "sessions.db").string();
  auto sqlite = storage::SqliteSessionStore::open(path).value();
  auto store = std::make_shared<session::test_support::RecordingSessionStore>(
      std::make_shared<storage::SqliteSessionStore>(sqlite));
  auto archive = std::make_shared<storage::SqliteStreamArchive>(sqlite.connection());
  auto replay = std::make_shared<storage::SqliteReplayEventLog>(sqlite.connection(), stream::InMemoryReplayEventLog());
  auto runtime = agent::durable::AgentRuntimeBuilder(
                     agent::AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(
                         std::vector<runtime::test_support::ScriptedAttempt>{})))
                     .session_store(store)
                     .stream_archive(archive)
                     .replay_event_log(replay)
                     .durable_session_id(kSessionId)
                     .build();
  add_turns(runtime.session().context(), turns);
  runtime.session().context().conversation_id = core::ConversationId("conv_bench");
  if (!async::block_on(sqlite.save_session(session::SessionRecord::create(core::SessionId(kSessionId)))))
    throw std::runtime_error("session failed");
  const auto input = runtime::AgentInput::text("go");
  auto result = stream_result();

  // The evidence the baseline commits: what the runtime handed the store for a template run.
  result.result.state.run_id = core::RunId("run_template");
  if (auto made = async::block_on(
          runtime.durability()->recorder.record_result(runtime.session(), input, result, std::nullopt, std::nullopt));
      !made)
    throw std::runtime_error(made.error().display());
  const auto template_commit = store->commits().back();
  // The timed runs talk to the store directly: the recording double copies what it is handed.
  const auto direct = std::make_shared<storage::SqliteSessionStore>(sqlite);
  auto& recorder = runtime.durability()->recorder;
  recorder = agent::durable::RunRecorder(recorder.session_id, recorder.admission, direct, recorder.projector,
                                         recorder.stream_archive, recorder.replay_event_log);

  Clock::duration persisted{};
  Clock::duration committed{};
  int round = 0;
  for (auto _ : state) {
    const auto index = std::to_string(++round);
    state.PauseTiming();
    auto baseline = renamed(template_commit, "run_template", "run_base" + index);
    result.result.state.run_id = core::RunId("run_live" + index);
    state.ResumeTiming();
    const auto start = Clock::now();
    if (auto persisted =
            async::block_on(recorder.record_result(runtime.session(), input, result, std::nullopt, std::nullopt));
        !persisted)
      throw std::runtime_error(persisted.error().display());
    const auto middle = Clock::now();
    if (!async::block_on(sqlite.commit_run_evidence(std::move(baseline)))) throw std::runtime_error("commit failed");
    if (!async::block_on(agent::durable::flush_pending_stream_publications(recorder)))
      throw std::runtime_error("flush failed");
    const auto end = Clock::now();
    persisted += middle - start;
    committed += end - middle;
  }
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["persist_ms"] = ms(persisted);
  state.counters["commit_and_deliver_ms"] = ms(committed);
  state.counters["ratio"] = ms(persisted) / ms(committed);
}
BENCHMARK(BM_PersistStreamResultRatio)->Arg(10)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
