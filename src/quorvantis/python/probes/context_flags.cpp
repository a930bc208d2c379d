// Probe of the compaction state of an agent context: one operation of compaction, the handoff
// filter, a new run, a subagent derivation or an export and import, on a context whose depth and
// restored flag are given, with what the context holds afterwards.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/state_export.hpp"
#include "quorvantis/context/subagent_context.hpp"
#include "quorvantis/filters/compact_capability.hpp"
#include "quorvantis/filters/context_injection.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python::testing {
namespace {

namespace asio = boost::asio;
using Messages = std::vector<model::ModelMessage>;

// A request and an answer whose usage reaches the compaction threshold of the probe's context.
Messages full_history() {
  model::ModelRequest request;
  request.parts.emplace_back(model::UserPromptPart{.content = {model::TextContent{"hi"}}});
  auto answer = model::ModelResponse::text("hello");
  answer.usage.total_tokens = 90;
  return {std::move(request), std::move(answer)};
}

struct Seen {
  std::optional<std::uint32_t> depth;
  std::optional<base::Json> marker;
};

// The summary model: it notes the depth and the marker it finds on the context, then answers or fails.
std::shared_ptr<const model::ModelAdapter> summary_model(const context::AgentContext& context,
                                                         std::shared_ptr<Seen> seen, bool answers) {
  return std::make_shared<model::FunctionModel>(
      [&context, seen, answers](Messages, std::optional<model::ModelSettings>,
                                model::FunctionModelInfo) -> model::ModelTask<model::ModelResponse> {
        seen->depth = context.compact_call_depth;
        const auto marker = context.metadata.find(std::string(filters::compact::kCompactDepthKey));
        if (marker != context.metadata.end()) seen->marker = marker->second;
        if (!answers) co_return std::unexpected(model::ModelError::transport("summary model down"));
        co_return model::ModelResponse::text("summary");
      });
}

base::Json flags_of(const context::AgentContext& context) {
  return {{"compact_call_depth", context.compact_call_depth}, {"context_restored", context.context_restored}};
}

// {"compact_call_depth", "context_restored"} after the operation, plus "during": {"depth", "marker"}
// as the summary model saw them for the compaction operations.
asio::awaitable<std::expected<base::Json, PyFutureError>> apply(std::string operation, std::uint32_t depth,
                                                                bool restored) {
  context::AgentContext context;
  context.compact_call_depth = depth;
  context.context_restored = restored;
  context.model_config.context_window = 100;
  context.model_config.compact_threshold = context::PerThousandRatio{800};
  context::AgentRunState run;
  run.run_id = core::RunId::generate();
  if (operation == "summary" || operation == "failed_summary") {
    auto seen = std::make_shared<Seen>();
    auto capability =
        filters::compact::CacheFriendlyCompactCapability::create(summary_model(context, seen, operation == "summary"));
    auto compacted = co_await capability.prepare_model_messages_with_context(run, context,
                                                                              model::MessageHistory(full_history()));
    if (!compacted) {
      co_return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, compacted.error().message()));
    }
    auto out = flags_of(context);
    out["during"] = {{"depth", seen->depth ? base::Json(*seen->depth) : base::Json()},
                     {"marker", seen->marker.value_or(base::Json())}};
    co_return out;
  }
  if (operation.starts_with("handoff")) {
    if (operation == "handoff_summary") context.handoff_message = "where we stand";
    if (operation == "handoff_block") context.handoff_message = "<context-restored>resumed</context-restored>";
    filters::context_injection::handoff_filter(run, context, full_history());
    co_return flags_of(context);
  }
  if (operation == "new_run") {
    context.prepare_new_run();
    co_return flags_of(context);
  }
  if (operation == "subagent") {
    co_return flags_of(context::subagent_context_with_agent_id(context, "Worker", "worker").context);
  }
  if (operation == "import") co_return flags_of(context::from_state(context::export_full_state(context)));
  co_return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, "unknown operation " + operation));
}

constexpr auto kContextFlags = signature("context_flags", arg<std::string>("operation"),
                                         arg<std::uint32_t>("compact_call_depth"), arg<bool>("context_restored"));

Ref context_flags(Call call, std::string operation, std::uint32_t depth, bool restored) {
  return Ref::steal(bridge::spawn_py_future(call.state, apply(std::move(operation), depth, restored),
                                             json_result_to_py));
}

}  // namespace

std::vector<FunctionDef> context_flags_functions() {
  return {function<kContextFlags, context_flags>(
      "Resolves to the compaction state of a context with the given depth and restored flag after one "
      "operation: 'summary', 'failed_summary', 'handoff_summary', 'handoff_block', 'handoff_none', 'new_run', "
      "'subagent' or 'import'.")};
}

}  // namespace quorvantis::python::testing
