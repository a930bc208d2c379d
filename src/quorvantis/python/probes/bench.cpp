// Probes for bench/agent_overhead.py: the scripted run of its Python agent made by the engine alone,
// and the conversions between Python and the engine that the same run cannot do without, each made
// by the functions the Python path uses. With them the benchmark puts a floor under a run through
// Python from parts measured in its own process.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/agent/handles/run_result_projection.hpp"
#include "quorvantis/agent/session/runs.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/bridge.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"
#include "quorvantis/python/tools/tool_context.hpp"
#include "quorvantis/python/tools/tool_result.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::python::testing {
namespace {

namespace asio = boost::asio;

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

bool has_tool_return(const std::vector<model::ModelMessage>& messages) {
  for (const auto& message : messages) {
    const auto* request = std::get_if<model::ModelRequest>(&message);
    if (!request) continue;
    for (const auto& part : request->parts) {
      if (std::holds_alternative<model::ToolReturnPart>(part)) return true;
    }
  }
  return false;
}

// The benchmark's script: `add(a=2, b=3)` and `echo(text="hi")` until a tool return is in the
// conversation, then "done".
model::ModelResponse scripted_reply(const std::vector<model::ModelMessage>& messages) {
  if (has_tool_return(messages)) return model::ModelResponse::text("done");
  model::ModelResponse response;
  response.parts.emplace_back(tools::test_support::call_of("call_add", "add", base::Json{{"a", 2}, {"b", 3}}));
  response.parts.emplace_back(tools::test_support::call_of("call_echo", "echo", base::Json{{"text", "hi"}}));
  return response;
}

std::shared_ptr<tools::test_support::FakeTool> scripted_tool(std::string name) {
  auto tool = tools::test_support::fake_tool(std::move(name));
  tool->handler_ = [name = tool->name_](tools::ToolContext, base::Json arguments) -> asio::awaitable<tools::ToolOutcome> {
    if (name == "add") co_return tools::ToolResult(base::Json(arguments["a"].get<int>() + arguments["b"].get<int>()));
    co_return tools::ToolResult(arguments["text"]);
  };
  return tool;
}

// The Python agent's definition, its settings included, with the script's native model and tools
// in place of its own.
struct ScriptedRun {
  model::FunctionModel model = model::FunctionModel::from_blocking(
      [](std::vector<model::ModelMessage> messages, std::optional<model::ModelSettings>, model::FunctionModelInfo)
          -> model::ModelResult<model::ModelResponse> { return scripted_reply(messages); });
  quorvantis::runtime::Agent agent;
  quorvantis::agent::AgentSessionSettings settings;

  explicit ScriptedRun(const agent::PyAgent& python) : agent(python.agent), settings(python.session_settings()) {
    agent.model = std::make_shared<model::FunctionModel>(model);
    for (const char* name : {"add", "echo"}) {
      agent.tools.remove(name);
      agent.tools.insert(scripted_tool(name));
    }
  }
};

// What the Python path converts in one run of the script, made here under the lock on the same
// data: each request's messages and info to Python and the reply back, each tool call's context
// object and arguments and its result back, and the run's result as `RunResult` and the read of its
// `output` and `messages`. False with an exception set.
bool convert_once(ModuleState& state, const std::vector<std::vector<model::ModelMessage>>& requests,
                  const std::vector<model::ModelRequestParameters>& params,
                  const quorvantis::runtime::AgentRunResult& result) {
  for (std::size_t i = 0; i < requests.size(); ++i) {
    Ref messages = conversion::serialize_to_py(requests[i]);
    base::Json info = {{"context", base::Json::object()}, {"params", base::to_json(params[i])}, {"settings", nullptr}};
    Ref info_object = messages ? conversion::json_to_py(info) : Ref();
    Ref arguments = info_object ? Ref::check(PyTuple_Pack(2, messages.get(), info_object.get())) : Ref();
    if (!arguments) return false;
    base::Json reply = base::to_json(scripted_reply(requests[i]));
    Ref reply_object = conversion::json_to_py(reply);
    if (!reply_object || !conversion::py_to_json(state, reply_object.get())) return false;
  }
  for (const auto& [name, arguments_json, value] :
       {std::tuple{"add", base::Json{{"a", 2}, {"b", 3}}, base::Json(5)},
        std::tuple{"echo", base::Json{{"text", "hi"}}, base::Json("hi")}}) {
    Ref context = wrap_tool_context(state, tools::ToolContext("run", "conversation", 1));
    Ref arguments = context ? conversion::json_to_py(arguments_json) : Ref();
    Ref call = arguments ? Ref::check(PyTuple_Pack(2, context.get(), arguments.get())) : Ref();
    Ref returned = call ? conversion::json_to_py(value) : Ref();
    if (!returned) return false;
    if (!tool_outcome_from_py(state, name, returned.get())) return false;
  }
  auto data = quorvantis::agent::run_result_data(result);
  if (!data) return raise(PyExc_RuntimeError, "{}", data.error().display()) != nullptr;
  Ref wrapped = agent::wrap_written(state, *data);
  Ref output = wrapped ? new_str((*data)->output) : Ref();
  if (!output) return false;
  base::Json messages;
  try {
    messages = base::to_json((*data)->message_history);
  } catch (const std::exception& error) {
    return raise(PyExc_RuntimeError, "{}", error.what()) != nullptr;
  }
  return static_cast<bool>(conversion::json_to_py(messages));
}

struct EngineFigures {
  std::vector<double> runs;
  double conversions = 0;
};

// `runs` runs of the script one after another on one worker, each timed there, then the
// conversions of the last run's data, `runs` times, under the lock.
asio::awaitable<std::expected<EngineFigures, PyFutureError>> scripted_runs(ModuleRef module,
                                                                           std::shared_ptr<ScriptedRun> scripted_run,
                                                                           std::uint64_t runs) {
  ScriptedRun& scripted = *scripted_run;
  EngineFigures figures;
  std::optional<quorvantis::runtime::AgentRunResult> last;
  for (std::uint64_t i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto result = co_await quorvantis::agent::run_agent(scripted.agent, scripted.settings, "go");
    figures.runs.push_back(seconds_since(start));
    if (!result || result->output != "done") {
      co_return std::unexpected(PyFutureError(PyFutureError::Kind::agent, "the scripted run did not end in \"done\""));
    }
    last = std::move(*result);
  }
  const auto captured = scripted.model.captured_messages();
  const auto params = scripted.model.captured_params();
  // The requests of the last run only.
  const std::vector<std::vector<model::ModelMessage>> requests(captured.end() - 2, captured.end());
  const std::vector<model::ModelRequestParameters> request_params(params.end() - 2, params.end());
  std::vector<double> conversions;
  {
    RuntimeGil gil;
    if (!gil.held()) co_return std::unexpected(PyFutureError(PyFutureError::Kind::quorvantis, "interpreter gone"));
    for (std::uint64_t i = 0; i < runs; ++i) {
      const auto start = Clock::now();
      if (!convert_once(module.state(), requests, request_params, *last)) {
        co_return std::unexpected(PyFutureError::from_current_exception());
      }
      conversions.push_back(seconds_since(start));
    }
  }
  figures.conversions = median(std::move(conversions));
  co_return figures;
}

constexpr auto kScriptedEngineRuns =
    signature("scripted_engine_runs", arg<Ref>("agent"), arg<std::uint64_t>("runs"));

Ref scripted_engine_runs(Call call, Ref agent_object, std::uint64_t runs) {
  if (runs == 0) return raise(PyExc_ValueError, "runs must be positive");
  const agent::PyAgent* python_agent = agent::py_agent_of(call.state, agent_object.get());
  if (!python_agent) return raise(PyExc_TypeError, "agent must be a quorvantis._native.Agent");
  auto scripted = std::make_shared<ScriptedRun>(*python_agent);
  return Ref::steal(bridge::spawn_py_future(call.state, scripted_runs(ModuleRef(call.state), std::move(scripted), runs),
                                             [](EngineFigures&& figures) -> Ref {
                                               Ref seconds = new_list(figures.runs, [](double value) {
                                                 return Ref::check(PyFloat_FromDouble(value));
                                               });
                                               if (!seconds) return nullptr;
                                               return Ref::check(Py_BuildValue("{sOsd}", "runs", seconds.get(),
                                                                               "conversions", figures.conversions));
                                             }));
}

}  // namespace

std::vector<FunctionDef> bench_functions() {
  return {
      function<kScriptedEngineRuns, scripted_engine_runs>(
          "Resolves to {'runs': [seconds of each run], 'conversions': seconds}: the agent benchmark's scripted "
          "run (add and echo, then \"done\") of the Agent with a native model and native tools in place of its own, run `runs` times one after "
          "another on one worker and timed there, and the median time of the conversions the Python path makes "
          "in one such run."),
  };
}

}  // namespace quorvantis::python::testing
