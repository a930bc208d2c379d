// Preparing one request over a 200-message history with 50 tools, per call.
//
// What is copied per call and why:
// - The parameters (50 tool definitions with their schemas) are cloned for every call: preparation
//   owns and edits them (tool filtering, output mode, the schema instruction), and the caller keeps
//   its own for the next request. BM_CloneParameters shows that share on its own.
// - The history is shared when the caller holds it as a shared list and the instructions are
//   already attached (the run phases attach them to the history): the prepared `messages` is then
//   the caller's list itself, and so is `normalized_messages` whenever the protocol's normalisation
//   leaves it as it is.
// - When an instruction still has to be attached, the latest request is edited, and since messages
//   own their parts the list is copied once (BM_Prepare*Attach).
// - A normalisation that reshapes the conversation (lifting system text, merging requests) builds
//   a second list: that is the list the wire body is made from.
// - The profile is copied into the prepared request.
#include <benchmark/benchmark.h>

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

void run_shared(benchmark::State& state, ProtocolFamily family, bool attached) {
  auto shared = std::make_shared<const MessageList>(history(attached));
  const ModelRequestParameters params = parameters();
  const ModelProfile profile = ModelProfile::for_protocol(family);
  for (auto _ : state) {
    auto prepared = prepare_model_request(shared, std::nullopt, std::nullopt, params, profile);
    benchmark::DoNotOptimize(prepared.normalized_messages);
  }
  state.SetItemsProcessed(state.iterations());
}

// The caller hands over its own copy of the history, as the by-value adapter interface does.
void run_owned(benchmark::State& state, ProtocolFamily family) {
  const MessageList messages = history(true);
  const ModelRequestParameters params = parameters();
  const ModelProfile profile = ModelProfile::for_protocol(family);
  for (auto _ : state) {
    auto prepared = prepare_model_request(messages, std::nullopt, std::nullopt, params, profile);
    benchmark::DoNotOptimize(prepared.normalized_messages);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_PrepareSharedResponses(benchmark::State& state) { run_shared(state, ProtocolFamily::open_ai_responses, true); }
void BM_PrepareSharedChat(benchmark::State& state) { run_shared(state, ProtocolFamily::open_ai_chat_completions, true); }
void BM_PrepareSharedAnthropic(benchmark::State& state) { run_shared(state, ProtocolFamily::anthropic_messages, true); }
void BM_PrepareResponsesAttach(benchmark::State& state) { run_shared(state, ProtocolFamily::open_ai_responses, false); }
void BM_PrepareOwnedCopyResponses(benchmark::State& state) { run_owned(state, ProtocolFamily::open_ai_responses); }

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
BENCHMARK(BM_PrepareOwnedCopyResponses);
BENCHMARK(BM_CloneParameters);

}  // namespace
