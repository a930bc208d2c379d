// Preparing one request over a 200-message history with 50 tools, per call.
//
// What is copied per call and why:
// - A model call carries the history and the parameters as shared values. Preparing it copies
//   the parameters' small members but not the tool catalog, which stays shared until preparation
//   changes it (tool filtering, a schema transformer); nor the history, which the prepared
//   `messages` is itself whenever the instructions are already attached (the run phases attach
//   them to the history), and so is `normalized_messages` whenever the protocol's normalisation
//   leaves it as it is.
// - When an instruction still has to be attached, the latest request is edited, and since messages
//   own their parts the list is copied once (BM_Prepare*Attach).
// - A normalisation that reshapes the conversation (lifting system text, merging requests) builds
//   a second list: that is the list the wire body is made from.
// - The profile is copied into the prepared request.
// BM_PrepareCallRatio sets the shared call against one whose history and parameters are copied
// per request (the by-value form), measured interleaved in one run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "quorvantis/model/prepare_request.hpp"

namespace {

using namespace quorvantis;
using namespace quorvantis::model;

constexpr int kMessages = 200;
constexpr int kTools = 50;
constexpr std::string_view kSystemText = "You are a careful assistant working in a repository.";
constexpr std::string_view kInstructionText = "Answer in English and keep replies short.";

ModelRequestPart user_prompt(std::string text) {
  UserPromptPart part;
  part.content.push_back(TextContent{.text = std::move(text)});
  return part;
}

// A request with a system prompt and instructions, then alternating tool-call responses and
// tool-return requests, ending with a request.
MessageList history(bool with_instruction) {
  MessageList messages;
  ModelRequest first;
  first.parts.push_back(SystemPromptPart{.text = std::string(kSystemText)});
  first.parts.push_back(user_prompt("Summarise the build failures in the last three runs."));
  messages.emplace_back(std::move(first));
  for (int i = 1; i < kMessages; ++i) {
    if (i % 2 == 1) {
      ModelResponse response = ModelResponse::text("Looking at run " + std::to_string(i) + " now.");
      response.parts.push_back(ToolCallPart{.id = "call_" + std::to_string(i),
                                            .name = "read_file",
                                            .arguments = ToolArguments::parsed({{"path", "logs/run.txt"}})});
      messages.emplace_back(std::move(response));
    } else {
      ModelRequest request;
      ToolReturnPart tool_return;
      tool_return.tool_call_id = "call_" + std::to_string(i - 1);
      tool_return.name = "read_file";
      tool_return.content = std::string(400, 'x');
      request.parts.push_back(std::move(tool_return));
      messages.emplace_back(std::move(request));
    }
  }
  if (with_instruction) {
    prepare::attach_prepared_instructions_in_place(messages, {PreparedInstruction{.text = std::string(kInstructionText)}});
  }
  return messages;
}

ModelRequestParameters parameters() {
  ModelRequestParameters params;
  for (int i = 0; i < kTools; ++i) {
    ToolDefinition tool;
    tool.name = "tool_" + std::to_string(i);
    tool.description = "Does the thing number " + std::to_string(i) + " to a file in the workspace.";
    tool.parameters = {{"type", "object"},
                       {"properties",
                        {{"path", {{"type", "string"}, {"description", "Path of the file"}}},
                         {"limit", {{"type", "integer"}, {"minimum", 1}}}}},
                       {"required", {"path"}}};
    params.tools.push_back(std::move(tool));
  }
  params.instructions.push_back(PreparedInstruction{.text = std::string(kInstructionText)});
  return params;
}

ModelRequestContext request_context() { return ModelRequestContext(core::RunId("run_1"), core::ConversationId("c_1")); }

ModelCall shared_call(bool attached) {
  return ModelCall(history(attached), std::nullopt, parameters(), request_context());
}

void run_shared(benchmark::State& state, ProtocolFamily family, bool attached) {
  const ModelCall call = shared_call(attached);
  const ModelProfile profile = ModelProfile::for_protocol(family);
  for (auto _ : state) {
    auto prepared = prepare_model_request(call, std::nullopt, profile);
    benchmark::DoNotOptimize(prepared.normalized_messages);
  }
  state.SetItemsProcessed(state.iterations());
}

// The history and the parameters copied for each request, as a by-value interface hands them over.
PreparedModelRequest prepare_copied(const ModelCall& call, const ModelProfile& profile) {
  MessageList messages(call.messages.begin(), call.messages.end());
  ModelRequestParameters params = *call.params;
  params.tools = std::vector<ToolDefinition>(params.tools.begin(), params.tools.end());
  return prepare_model_request(std::move(messages), std::nullopt, call.settings, std::move(params), profile);
}

void BM_PrepareSharedResponses(benchmark::State& state) { run_shared(state, ProtocolFamily::open_ai_responses, true); }
void BM_PrepareSharedChat(benchmark::State& state) { run_shared(state, ProtocolFamily::open_ai_chat_completions, true); }
void BM_PrepareSharedAnthropic(benchmark::State& state) { run_shared(state, ProtocolFamily::anthropic_messages, true); }
void BM_PrepareResponsesAttach(benchmark::State& state) { run_shared(state, ProtocolFamily::open_ai_responses, false); }

void BM_PrepareCopiedResponses(benchmark::State& state) {
  const ModelCall call = shared_call(true);
  const ModelProfile profile = ModelProfile::for_protocol(ProtocolFamily::open_ai_responses);
  for (auto _ : state) {
    auto prepared = prepare_copied(call, profile);
    benchmark::DoNotOptimize(prepared.normalized_messages);
  }
  state.SetItemsProcessed(state.iterations());
}

// Both forms in one run, interleaved, so the ratio is not skewed by the machine's state; also
// checks that the shared form really shares the history and the catalog.
void BM_PrepareCallRatio(benchmark::State& state) {
  const ModelCall call = shared_call(true);
  const ModelProfile profile = ModelProfile::for_protocol(ProtocolFamily::open_ai_responses);
  using Clock = std::chrono::steady_clock;
  Clock::duration copied{}, shared{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto by_copy = prepare_copied(call, profile);
    const auto t1 = Clock::now();
    auto by_share = prepare_model_request(call, std::nullopt, profile);
    const auto t2 = Clock::now();
    benchmark::DoNotOptimize(by_copy.normalized_messages);
    if (by_share.messages->data() != call.messages.data() || by_share.params.tools.shared() != call.params->tools.shared()) {
      state.SkipWithError("the shared form copied the history or the tool catalog");
      break;
    }
    copied += t1 - t0;
    shared += t2 - t1;
  }
  state.counters["copied_to_shared"] =
      std::chrono::duration<double>(copied).count() / std::chrono::duration<double>(shared).count();
}

void BM_CloneParameters(benchmark::State& state) {
  const ModelRequestParameters params = parameters();
  for (auto _ : state) {
    ModelRequestParameters copy = params;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_PrepareSharedResponses);
BENCHMARK(BM_PrepareSharedChat);
BENCHMARK(BM_PrepareSharedAnthropic);
BENCHMARK(BM_PrepareResponsesAttach);
BENCHMARK(BM_PrepareCopiedResponses);
BENCHMARK(BM_PrepareCallRatio);
BENCHMARK(BM_CloneParameters);

}  // namespace
