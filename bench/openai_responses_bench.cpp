// The OpenAI Responses request body over long histories rich in provider text, reasoning and
// calls, each figure also as a ratio against one record-codec dump of the same history
// ("x_dump"). The replay merge finds earlier items through an index, so the body of a 10k-message
// history should cost about ten times that of a 1k-message one; written as text, it holds no tree of
// values whose release would grow faster than the history.
#include <benchmark/benchmark.h>

#include <chrono>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/providers/openai_responses/request.hpp"

namespace {

using namespace quorvantis;
using namespace quorvantis::model;

ProviderPartInfo openai_item(std::string id) {
  ProviderPartInfo info;
  info.id = std::move(id);
  info.provider_name = "openai";
  return info;
}

// Alternating requests (a user text or a tool return) and OpenAI responses of reasoning, two text
// pieces of one message and a call.
std::vector<ModelMessage> history(int count) {
  std::vector<ModelMessage> messages;
  for (int i = 0; i < count; ++i) {
    const auto n = std::to_string(i);
    if (i % 2 == 0) {
      ModelRequest request;
      if (i == 0) {
        request.parts.push_back(SystemPromptPart{.text = "You are a careful assistant."});
        request.parts.push_back(UserPromptPart{.content = {TextContent{.text = "Fix the failing build."}}});
      } else {
        ToolReturnPart result;
        result.tool_call_id = "call_" + std::to_string(i - 1);
        result.name = "read_file";
        result.content = std::string(200, 'x');
        request.parts.push_back(std::move(result));
      }
      messages.emplace_back(std::move(request));
    } else {
      ModelResponse response;
      response.provider = ProviderInfo{"openai", "resp_" + n, {}};
      ProviderThinkingPart thinking{.text = "Looking at step " + n, .signature = std::string(300, 's'),
                                    .provider = openai_item("rs_" + n)};
      response.parts.push_back(std::move(thinking));
      response.parts.push_back(ProviderTextPart{.text = "Reading the log ", .provider = openai_item("msg_" + n)});
      response.parts.push_back(ProviderTextPart{.text = "of run " + n, .provider = openai_item("msg_" + n)});
      response.parts.push_back(ProviderToolCallPart{
          .call = ToolCallPart{.id = "call_" + n, .name = "read_file", .arguments = ToolArguments::parsed({{"path", "log.txt"}})},
          .provider = openai_item("fc_" + n)});
      messages.emplace_back(std::move(response));
    }
  }
  return messages;
}

// The best of a few dumps, so that one slow run does not skew the ratio.
double dump_seconds(const std::vector<ModelMessage>& messages) {
  double best = 0;
  for (int run = 0; run < 5; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto text = base::to_json_text(messages);
    benchmark::DoNotOptimize(text);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run == 0 || seconds < best) best = seconds;
  }
  return best;
}

std::optional<ModelSettings> thinking_settings() {
  ModelSettings settings;
  ThinkingSettings thinking;
  thinking.effort = "high";
  settings.thinking = thinking;
  return settings;
}

// The two forms of the body: a value, or written as text as the HTTP transport sends it.
auto value_body(const std::vector<ModelMessage>& messages, const std::optional<ModelSettings>& settings) {
  return providers::openai_responses::build_request_with_options("gpt-5", messages, settings, {}, {}, 2);
}

auto text_body(const std::vector<ModelMessage>& messages, const std::optional<ModelSettings>& settings) {
  return providers::openai_responses::build_request_text_with_options("gpt-5", messages, settings, {}, {}, 2);
}

// One body built and dropped, as a turn does.
template <class Build>
double body_seconds(Build build, const std::vector<ModelMessage>& messages, const std::optional<ModelSettings>& settings) {
  const auto start = std::chrono::steady_clock::now();
  auto body = build(messages, settings);
  benchmark::DoNotOptimize(body);
  body = {};
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Build>
void responses_body(benchmark::State& state, Build build) {
  const auto messages = history(static_cast<int>(state.range(0)));
  const auto settings = thinking_settings();
  const auto value = value_body(messages, settings);
  const auto text = text_body(messages, settings);
  if (!value || !text || *text != base::dump_json(*value)) state.SkipWithError("the text is not the value's text");
  const double dump = dump_seconds(messages);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto body = build(messages, settings);
    benchmark::DoNotOptimize(body);
  }
  const double per_body =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["x_dump"] = per_body / dump;
}

void BM_ResponsesBody(benchmark::State& state) { responses_body(state, value_body); }
BENCHMARK(BM_ResponsesBody)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ResponsesBodyText(benchmark::State& state) { responses_body(state, text_body); }
BENCHMARK(BM_ResponsesBodyText)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The 10k-message body against the 1k-message one in the same run, the two sizes alternating and
// each the best of its rounds, so the host's load enters both alike: written as text ("x_1k"; linear
// is 10) and built as a value ("x_1k_value").
void BM_ResponsesBodyScaling(benchmark::State& state) {
  const auto small = history(1000);
  const auto large = history(10000);
  const auto settings = thinking_settings();
  double best[4] = {0, 0, 0, 0};
  const auto keep = [&](int at, double seconds) {
    if (best[at] == 0 || seconds < best[at]) best[at] = seconds;
  };
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      keep(0, body_seconds(text_body, small, settings));
      keep(1, body_seconds(text_body, large, settings));
      keep(2, body_seconds(value_body, small, settings));
      keep(3, body_seconds(value_body, large, settings));
    }
  }
  state.counters["ms_1k"] = best[0] * 1e3;
  state.counters["ms_10k"] = best[1] * 1e3;
  state.counters["x_1k"] = best[1] / best[0];
  state.counters["ms_1k_value"] = best[2] * 1e3;
  state.counters["ms_10k_value"] = best[3] * 1e3;
  state.counters["x_1k_value"] = best[3] / best[2];
}

BENCHMARK(BM_ResponsesBodyScaling)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
