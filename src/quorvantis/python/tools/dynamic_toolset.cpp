#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/tools/python_toolsets.hpp"
#include "quorvantis/python/tools/toolset.hpp"
#include "quorvantis/python/tools/toolset_context.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

namespace asio = boost::asio;

constexpr const char* kEmptyToolsetName = "toolset name must not be empty";

// Each with the toolset's one loop.
struct DynamicToolsetCallbacks {
  callbacks::HeldCallback prepare;
  callbacks::HeldCallback refresh;
  callbacks::HeldCallback enter;
  callbacks::HeldCallback exit;
};

struct DynamicToolsetSpec {
  std::optional<std::uint64_t> max_retries;
  std::optional<std::uint64_t> timeout_ms;
  tools::ToolsetLifecyclePolicy lifecycle_policy;
  std::string name;
  std::optional<std::string> id;
};

// A toolset chosen by Python per run: the first preparation of a run asks the prepare callback for a
// `_native.Toolset` and prepares that in its place, later preparations of the same run ask the
// refresh callback. Nothing returned is kept; only the runs already prepared are remembered.
class PythonDynamicToolset final : public tools::Toolset, public PythonHoldingToolset {
 public:
  PythonDynamicToolset(DynamicToolsetSpec spec, DynamicToolsetCallbacks callbacks)
      : spec_(std::move(spec)), callbacks_(std::move(callbacks)) {}

  std::string name() const override { return spec_.name; }
  std::optional<std::string> id() const override { return spec_.id; }
  // Tools and instructions exist only in preparations.
  std::vector<tools::ToolPtr> get_tools() const override { return {}; }
  std::optional<std::uint64_t> max_retries() const override { return spec_.max_retries; }
  std::optional<std::uint64_t> timeout_ms() const override { return spec_.timeout_ms; }
  std::vector<tools::ToolInstruction> get_instructions() const override { return {}; }
  tools::ToolsetLifecyclePolicy lifecycle_policy() const override { return spec_.lifecycle_policy; }

  asio::awaitable<tools::PreparationOutcome> prepare_with_context(const context::AgentContext& context) const override {
    std::string key = context.run_id ? context.run_id->str() : context.conversation_id.str();
    bool refresh = false;
    {
      std::lock_guard lock(prepared_runs_mutex_);
      refresh = prepared_runs_.contains(key);
    }
    const char* phase = refresh ? "refresh" : "prepare";
    const callbacks::HeldCallback& callback = refresh ? callbacks_.refresh : callbacks_.prepare;
    auto outcome = co_await call_toolset_callback(callback, context);
    tools::ToolsetPtr chosen;
    {
      RuntimeGil gil;
      callbacks::require(gil);
      if (!outcome) co_return std::unexpected(lifecycle_error(phase, outcome.error().exception.get()));
      chosen = toolset_of(callback.state(), outcome->get());
      outcome->reset();
      if (!chosen) co_return std::unexpected(lifecycle_error(phase, fetch_exception().get()));
    }
    auto prepared = co_await chosen->prepare_with_context(context);
    if (!prepared) {
      co_return std::unexpected(
          failed(fmt::format("python toolset {} failed: ValueError: {}", phase, prepared.error().display())));
    }
    if (!refresh) {
      std::lock_guard lock(prepared_runs_mutex_);
      prepared_runs_.insert(std::move(key));
    }
    tools::ToolsetPreparation preparation{std::move(prepared->tools), std::move(prepared->instructions), {}};
    preparation.report = report(refresh ? tools::ToolsetLifecycleState::refreshed : tools::ToolsetLifecycleState::initialized,
                                preparation.tools.size(), preparation.instructions.size());
    co_return preparation;
  }

  asio::awaitable<tools::LifecycleOutcome> enter_with_context(const context::AgentContext& context) const override {
    co_return co_await lifecycle_step("enter", callbacks_.enter, tools::ToolsetLifecycleState::initialized, context);
  }

  asio::awaitable<tools::LifecycleOutcome> exit_with_context(const context::AgentContext& context) const override {
    co_return co_await lifecycle_step("exit", callbacks_.exit, tools::ToolsetLifecycleState::closed, context);
  }

  int traverse(visitproc visit, void* arg) const override {
    for (const callbacks::HeldCallback* held : held_callbacks()) {
      if (int failed = held->traverse(visit, arg)) return failed;
    }
    return 0;
  }
  void clear() const override {
    for (const callbacks::HeldCallback* held : held_callbacks()) held->clear();
  }

 private:
  std::array<const callbacks::HeldCallback*, 4> held_callbacks() const {
    return {&callbacks_.prepare, &callbacks_.refresh, &callbacks_.enter, &callbacks_.exit};
  }

  asio::awaitable<tools::LifecycleOutcome> lifecycle_step(const char* phase, const callbacks::HeldCallback& callback,
                                                          tools::ToolsetLifecycleState state,
                                                          const context::AgentContext& context) const {
    auto outcome = co_await call_toolset_callback(callback, context);
    if (!outcome) {
      RuntimeGil gil;
      callbacks::require(gil);
      co_return std::unexpected(lifecycle_error(phase, outcome.error().exception.get()));
    }
    co_return report(state, 0, 0);
  }

  tools::ToolsetLifecycleReport report(tools::ToolsetLifecycleState state, std::size_t tool_count,
                                       std::size_t instruction_count) const {
    return tools::ToolsetLifecycleReport{spec_.name, spec_.id, state, tool_count, instruction_count, std::nullopt, {}};
  }

  tools::ToolsetLifecycleError failed(std::string message) const {
    return tools::ToolsetLifecycleError::failed(spec_.name, std::move(message));
  }

  // The lock must be held.
  tools::ToolsetLifecycleError lifecycle_error(const char* phase, PyObject* exception) const {
    return failed(fmt::format("python toolset {} failed: {}", phase, describe_exception(exception)));
  }

  DynamicToolsetSpec spec_;
  DynamicToolsetCallbacks callbacks_;
  mutable std::mutex prepared_runs_mutex_;
  // Run keys (the run id, else the conversation id) prepared at least once; never shrinks.
  mutable std::set<std::string> prepared_runs_;
};

using OptionalToolsetCount = std::optional<std::uint64_t>;

constexpr auto kDynamicToolset =
    signature("dynamic_toolset", arg<std::string>("name"), arg<Ref>("prepare_callback"), arg<Ref>("refresh_callback"),
              arg<Ref>("enter_callback"), arg<Ref>("exit_callback"), arg<Ref>("event_loop"),
              arg<std::optional<std::string>>("id", none), arg<OptionalToolsetCount>("max_retries", none),
              arg<OptionalToolsetCount>("timeout_ms", none), arg<Ref>("lifecycle_policy", none));

Ref dynamic_toolset(Call call, std::string name, Ref prepare_callback, Ref refresh_callback, Ref enter_callback,
                    Ref exit_callback, Ref event_loop, std::optional<std::string> id, OptionalToolsetCount max_retries,
                    OptionalToolsetCount timeout_ms, Ref policy_object) {
  // Unlike a static toolset's, the default policy enters before preparing and exits after the run.
  tools::ToolsetLifecyclePolicy policy;
  policy.enter_before_prepare = policy.exit_after_run = true;
  if (policy_object && policy_object.get() != Py_None) {
    auto given = lifecycle_policy_of(call.state, policy_object.get());
    if (!given) return name_argument_error("lifecycle_policy");
    policy = *given;
  }
  if (base::trim_white_space(name).empty()) return raise(PyExc_ValueError, "{}", kEmptyToolsetName);
  DynamicToolsetSpec spec{max_retries, timeout_ms, policy, std::move(name), std::move(id)};
  auto held = [&](Ref& callback) {
    return callbacks::HeldCallback(ModuleRef(call.state), GilSafeRef(std::move(callback)), GilSafeRef(event_loop));
  };
  DynamicToolsetCallbacks callbacks{held(prepare_callback), held(refresh_callback), held(enter_callback),
                                    held(exit_callback)};
  return wrap_toolset(call.state, std::make_shared<const PythonDynamicToolset>(std::move(spec), std::move(callbacks)));
}

}  // namespace

Ref create_dynamic_toolset(PyObject* module) {
  return make_function(function<kDynamicToolset, dynamic_toolset>("Build a dynamic Python-backed toolset."), module);
}

}  // namespace quorvantis::python
