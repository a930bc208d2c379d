#include "quorvantis/python/runtime/capabilities.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/output/output_functions.hpp"
#include "quorvantis/python/tools/python_tool.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

namespace asio = boost::asio;
using quorvantis::runtime::CapabilityError;
using quorvantis::runtime::StaticCapabilityBundle;

constexpr const char* kAsyncHookWithoutLoop =
    "async PythonCapability on_run_start requires creating the agent inside a running asyncio loop";

// A run-start hook written in Python: `on_run_start(state)` gets the run state as a dict and
// returns None (nothing changes) or the state to run with, directly or through an awaitable that
// runs on the hook's loop.
class PythonCapabilityHook final : public quorvantis::runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  PythonCapabilityHook(std::string id, callbacks::HeldCallback on_run_start)
      : id_(std::move(id)), on_run_start_(std::move(on_run_start)) {}

  quorvantis::runtime::CapabilitySpec spec() const override {
    return quorvantis::runtime::CapabilitySpec(quorvantis::runtime::CapabilityId(id_));
  }

  quorvantis::runtime::CapabilityTask<void> on_run_start_with_context(context::AgentRunState& state,
                                                                     context::AgentContext&) const override {
    base::Json state_json;
    try {
      state_json = base::to_json(state);
    } catch (const std::exception& error) {
      co_return std::unexpected(failure(fmt::format("ValueError: {}", error.what())));
    }
    auto arguments = [state_json = std::move(state_json)]() -> Ref {
      Ref state_object = conversion::json_to_py(state_json);
      return state_object ? Ref::check(PyTuple_Pack(1, state_object.get())) : nullptr;
    };
    auto calling = on_run_start_.call(std::move(arguments), callbacks::Schedule::if_awaitable, kAsyncHookWithoutLoop);
    auto outcome = co_await std::move(calling);
    RuntimeGil gil;
    callbacks::require(gil);
    if (!outcome) co_return std::unexpected(failure(describe_exception(outcome.error().exception.get())));
    if (outcome->get() == Py_None) co_return quorvantis::runtime::CapabilityResult<void>{};
    auto returned = conversion::py_to_json(on_run_start_.state(), outcome->get());
    outcome->reset();
    std::optional<context::AgentRunState> replaced;
    if (returned) {
      replaced = conversion::decode_record<context::AgentRunState>(*returned, "PythonCapability on_run_start state");
    }
    if (!replaced) co_return std::unexpected(failure(describe_exception(fetch_exception().get())));
    state = std::move(*replaced);
    co_return quorvantis::runtime::CapabilityResult<void>{};
  }

  int traverse(visitproc visit, void* arg) const { return on_run_start_.traverse(visit, arg); }
  void clear() const { on_run_start_.clear(); }

 private:
  CapabilityError failure(std::string exception_text) const {
    return CapabilityError::failed(fmt::format("python capability {} on_run_start failed: {}", id_, exception_text));
  }

  std::string id_;
  callbacks::HeldCallback on_run_start_;
};

struct PyPythonCapability {
  std::shared_ptr<const PythonCapabilityHook> hook;

  int traverse(visitproc visit, void* arg) const { return visit_sole_owned(hook, visit, arg); }
  void clear() {
    if (hook && hook.use_count() == 1) hook->clear();
  }
};
using BoxedPythonCapability = Boxed<PyPythonCapability>;

struct PyCapabilityBundle {
  quorvantis::runtime::CapabilityBundlePtr bundle;
};
using BoxedCapabilityBundle = Boxed<PyCapabilityBundle>;

constexpr auto kPythonCapability =
    signature("PythonCapability", arg<std::string>("id"), arg<Ref>("on_run_start"), arg<Ref>("event_loop", none));

Ref python_capability_new(Call call, std::string id, Ref on_run_start, Ref event_loop) {
  GilSafeRef loop;
  if (event_loop && event_loop.get() != Py_None) loop = GilSafeRef(std::move(event_loop));
  auto hook = std::make_shared<const PythonCapabilityHook>(
      std::move(id), callbacks::HeldCallback(ModuleRef(call.state), GilSafeRef(std::move(on_run_start)), std::move(loop)));
  return BoxedPythonCapability::create(reinterpret_cast<PyTypeObject*>(call.self), PyPythonCapability{std::move(hook)});
}

using OptionalObjects = std::optional<std::vector<Ref>>;

constexpr auto kCapabilityBundle = signature(
    "CapabilityBundle", arg<std::string>("name"), arg<std::optional<std::vector<std::string>>>("instructions", none),
    arg<OptionalObjects>("tools", none), arg<Ref>("model_settings", none), arg<Ref>("request_params", none),
    arg<OptionalObjects>("output_validators", none), arg<OptionalObjects>("output_functions", none),
    arg<OptionalObjects>("hooks", none));

// The native values of a list argument's items through `native_of`; false with its TypeError
// naming the argument.
template <class T, class NativeOf>
bool natives_of(const OptionalObjects& objects, const char* argument, NativeOf native_of, std::vector<T>& out) {
  for (const Ref& object : objects.value_or(std::vector<Ref>{})) {
    T native = native_of(object.get());
    if (!native) {
      name_argument_error(argument);
      return false;
    }
    out.push_back(std::move(native));
  }
  return true;
}

Ref capability_bundle_new(Call call, std::string name, std::optional<std::vector<std::string>> instructions,
                          OptionalObjects tool_objects, Ref model_settings, Ref request_params,
                          OptionalObjects validator_objects, OptionalObjects function_objects,
                          OptionalObjects hook_objects) {
  ModuleState& state = call.state;
  std::vector<tools::ToolPtr> bundle_tools;
  std::vector<quorvantis::runtime::OutputValidatorPtr> validators;
  std::vector<quorvantis::runtime::OutputFunctionPtr> functions;
  std::vector<quorvantis::runtime::CapabilityPtr> hooks;
  if (!natives_of(tool_objects, "tools", [&](PyObject* o) { return python_tool_of(state, o); },
                  bundle_tools) ||
      !natives_of(validator_objects, "output_validators",
                  [&](PyObject* o) { return output_validator_of(state, o); }, validators) ||
      !natives_of(function_objects, "output_functions",
                  [&](PyObject* o) { return output_function_of(state, o); }, functions) ||
      !natives_of(hook_objects, "hooks",
                  [&](PyObject* o) -> quorvantis::runtime::CapabilityPtr {
                    if (!check_instance(o, state.type(ClassSlot::python_capability))) return nullptr;
                    return BoxedPythonCapability::of(o).hook;
                  },
                  hooks)) {
    return nullptr;
  }
  std::optional<model::ModelSettings> settings;
  if (!model_api::extract_model_settings(state, model_settings.get(), settings)) return nullptr;
  std::optional<model::ModelRequestParameters> params;
  if (!model_api::extract_request_params(state, request_params.get(), params)) return nullptr;

  StaticCapabilityBundle bundle(std::move(name));
  for (auto& hook : hooks) bundle = std::move(bundle).with_hook(std::move(hook));
  for (auto& text : instructions.value_or(std::vector<std::string>{})) bundle.instructions_.push_back(std::move(text));
  for (auto& tool : bundle_tools) bundle = std::move(bundle).with_tool(std::move(tool));
  if (settings) bundle = std::move(bundle).with_model_settings(std::move(*settings));
  if (params) bundle = std::move(bundle).with_request_params(std::move(*params));
  for (auto& validator : validators) bundle = std::move(bundle).with_output_validator(std::move(validator));
  for (auto& function : functions) bundle = std::move(bundle).with_output_function(std::move(function));
  return BoxedCapabilityBundle::create(reinterpret_cast<PyTypeObject*>(call.self),
                                       PyCapabilityBundle{std::make_shared<const StaticCapabilityBundle>(std::move(bundle))});
}

}  // namespace

quorvantis::runtime::CapabilityBundlePtr capability_bundle_of(ModuleState& state, PyObject* object) {
  if (!check_instance(object, state.type(ClassSlot::capability_bundle))) return nullptr;
  return BoxedCapabilityBundle::of(object).bundle;
}

Ref create_capability_bundle_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "CapabilityBundle"),
                     "Python wrapper around a static Quorvantis capability bundle.")
      .holds<PyCapabilityBundle>()
      .constructor<kCapabilityBundle, capability_bundle_new>()
      .build(module, ClassSlot::capability_bundle);
}

Ref create_python_capability_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "PythonCapability"),
                     "Python wrapper around a callback-backed runtime capability hook.")
      .holds<PyPythonCapability>()
      .constructor<kPythonCapability, python_capability_new>()
      .build(module, ClassSlot::python_capability);
}

}  // namespace quorvantis::python
