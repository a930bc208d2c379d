// Building the summary request of a compaction over 1,000 and 5,000-message histories whose
// assistant answers are long, against one compact serialisation of the same history, measured
// interleaved in one run.
//
// Building the request copies the history once (the repaired copy), then shrinks each message in
// place: long tool returns keep 200 characters at each end, injected context blocks and media go,
// and responses pass through as they are. Each tool return is measured in its JSON form, so its
// content is serialised once; the cut counts long ASCII runs eight bytes at a time and finds the
// tail from the end, which took the build from 2.4 to about 0.85 times one serialisation of the
// history. Counters:
// - build_to_serialise: time of building the request over time of serialising the history;
// - request_bytes_to_history_bytes: compact JSON size of the request over that of the history,
//   how much smaller the summary model's input is.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "quorvantis/base/record.hpp"
#include "quorvantis/filters/compact_request.hpp"
#include "quorvantis/filters/message.hpp"

namespace {

using namespace quorvantis;
using namespace quorvantis::model;

const std::vector<std::string> kContextTags = {"runtime-context", "environment-context"};

// A system prompt, then rounds of a user question (with a runtime-context block), a long answer
// with a tool call, and its long tool return.
MessageList long_history(std::size_t messages) {
  MessageList history;
  ModelRequest first;
  first.parts.push_back(SystemPromptPart{.text = "You are a careful assistant working in a repository."});
  history.emplace_back(std::move(first));
  const std::string answer(3000, 'a');
  const std::string file(4000, 'f');
  for (std::size_t i = 1; history.size() < messages; ++i) {
    ModelRequest question;
    question.parts.push_back(filters::message::text_user_part(
        "<runtime-context>step " + std::to_string(i) + "</runtime-context>\nLook at file " + std::to_string(i)));
    history.emplace_back(std::move(question));
    if (history.size() == messages) break;
    ModelResponse response = ModelResponse::text(answer);
    response.parts.push_back(ToolCallPart{.id = "call_" + std::to_string(i),
                                          .name = "read_file",
                                          .arguments = ToolArguments::parsed({{"path", "src/file.cpp"}})});
    history.emplace_back(std::move(response));
    if (history.size() == messages) break;
    ModelRequest result;
    result.parts.push_back(ToolReturnPart{.tool_call_id = "call_" + std::to_string(i), .name = "read_file",
                                          .content = file});
    history.emplace_back(std::move(result));
  }
  return history;
}

void BM_SummaryRequestRatio(benchmark::State& state) {
  const auto history = long_history(static_cast<std::size_t>(state.range(0)));
  using Clock = std::chrono::steady_clock;
  Clock::duration built{}, serialised{};
  std::size_t request_bytes = 0, history_bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto request = filters::compact::request::build_compact_summary_request(history, kContextTags);
    const auto t1 = Clock::now();
    auto text = base::to_json_text(history);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(request);
    history_bytes = text.size();
    built += t1 - t0;
    serialised += t2 - t1;
    if (request_bytes == 0) request_bytes = base::to_json_text(request).size();
  }
  state.counters["build_to_serialise"] =
      std::chrono::duration<double>(built).count() / std::chrono::duration<double>(serialised).count();
  state.counters["request_bytes_to_history_bytes"] =
      static_cast<double>(request_bytes) / static_cast<double>(history_bytes);
}
BENCHMARK(BM_SummaryRequestRatio)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
