#include "quorvantis/python/tools/python_tool.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/python/callbacks.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/tools/tool_context.hpp"
#include "quorvantis/python/tools/tool_result.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

namespace asio = boost::asio;

constexpr const char* kEmptyToolName = "tool name must not be empty";
constexpr const char* kParametersNotObject = "parameters_schema must be a JSON object";
constexpr const char* kDefinitionFailed = "failed to serialize tool definition: ";

struct PythonToolSpec {
  std::string name;
  std::optional<std::string> description;
  base::Json parameters_schema;
  std::optional<base::Json> return_schema;
  base::JsonObject metadata;
  std::optional<bool> strict;
  std::optional<bool> sequential;
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::uint64_t> max_retries;
};

// Immutable once built; any number of calls may run at once, each with its own context object and
// Python future.
class PythonTool final : public tools::Tool {
 public:
  PythonTool(PythonToolSpec spec, callbacks::HeldCallback callback)
      : spec_(std::move(spec)), callback_(std::move(callback)) {}

  std::string name() const override { return spec_.name; }
  std::optional<std::string> description() const override { return spec_.description; }
  base::Json parameters_schema() const override { return spec_.parameters_schema; }
  base::JsonObject metadata() const override { return spec_.metadata; }
  const base::JsonObject* kept_metadata() const override { return &spec_.metadata; }
  std::optional<std::uint64_t> max_retries() const override { return spec_.max_retries; }
  std::optional<std::uint64_t> timeout_ms() const override { return spec_.timeout_ms; }
  std::optional<base::Json> return_schema() const override { return spec_.return_schema; }
  std::optional<bool> strict_schema() const override { return spec_.strict; }
  std::optional<bool> sequential() const override { return spec_.sequential; }
  bool fixed_definition() const override { return true; }

  // `callback(context, arguments)` must return a coroutine; it runs on the tool's loop while this
  // call waits without the lock. Dropping the call cancels the coroutine in its loop.
  asio::awaitable<tools::ToolOutcome> call(tools::ToolContext context, base::Json arguments) const override {
    ModuleState& state = callback_.state();
    auto build_arguments = [&state, context = std::move(context), arguments = std::move(arguments)]() mutable -> Ref {
      Ref context_object = wrap_tool_context(state, std::move(context));
      Ref arguments_object = context_object ? conversion::json_to_py(arguments) : Ref();
      if (!arguments_object) return nullptr;
      return Ref::check(PyTuple_Pack(2, context_object.get(), arguments_object.get()));
    };
    // The outcome is made a tool outcome where it appears (the loop's thread, mostly), under the
    // lock it holds there.
    // A callback that returns no coroutine fails so at every call, after its body ran: calling it
    // again would only run the body again.
    auto read = [&state, name = spec_.name, timeout_ms = spec_.timeout_ms](callbacks::Outcome outcome) {
      if (!outcome) {
        tools::ToolError error = py_error_to_tool_error(state, name, timeout_ms, outcome.error().exception.get());
        if (outcome.error().not_a_coroutine) error = tools::ToolError::without_retries(std::move(error));
        return tools::ToolOutcome(std::unexpected(std::move(error)));
      }
      return tool_outcome_from_py(state, name, outcome->get());
    };
    auto calling = callback_.call_read(std::move(build_arguments), callbacks::Schedule::always, std::move(read));
    co_return co_await std::move(calling);
  }

  int traverse(visitproc visit, void* arg) const { return callback_.traverse(visit, arg); }
  void clear() const { callback_.clear(); }

 private:
  PythonToolSpec spec_;
  callbacks::HeldCallback callback_;
};

struct PyPythonTool {
  std::shared_ptr<const PythonTool> tool;

  int traverse(visitproc visit, void* arg) const { return visit_sole_owned(tool, visit, arg); }
  void clear() {
    if (tool && tool.use_count() == 1) tool->clear();
  }
};
using BoxedPythonTool = Boxed<PyPythonTool>;

using OptionalText = std::optional<std::string>;
using OptionalFlag = std::optional<bool>;
using OptionalCount = std::optional<std::uint64_t>;

constexpr auto kPythonTool = signature(
    "PythonTool", arg<std::string>("name"), arg<OptionalText>("description"), arg<Ref>("parameters_schema"),
    arg<Ref>("callback"), arg<Ref>("event_loop"), arg<Ref>("return_schema", none), arg<Ref>("metadata", none),
    arg<OptionalFlag>("strict", none), arg<OptionalFlag>("sequential", none), arg<OptionalCount>("timeout_ms", none),
    arg<OptionalCount>("max_retries", none));

bool blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

Ref python_tool_new(Call call, std::string name, OptionalText description, Ref parameters_schema, Ref callback,
                    Ref event_loop, Ref return_schema, Ref metadata, OptionalFlag strict, OptionalFlag sequential,
                    OptionalCount timeout_ms, OptionalCount max_retries) {
  if (blank(name)) return raise(PyExc_ValueError, "{}", kEmptyToolName);
  auto parameters = conversion::py_to_json(call.state, parameters_schema.get());
  if (!parameters) return nullptr;
  if (!parameters->is_object()) return raise(PyExc_ValueError, "{}", kParametersNotObject);
  std::optional<base::Json> returns;
  if (return_schema.get() != Py_None) {
    returns = conversion::py_to_json(call.state, return_schema.get());
    if (!returns) return nullptr;
  }
  auto metadata_json = conversion::optional_py_to_metadata(call.state, metadata.get());
  if (!metadata_json) return nullptr;
  PythonToolSpec spec{std::move(name),       std::move(description), std::move(*parameters),
                      std::move(returns),    std::move(metadata_json->get_ref<base::JsonObject&>()),
                      strict,                sequential,             timeout_ms,
                      max_retries};
  auto tool = std::make_shared<const PythonTool>(
      std::move(spec),
      callbacks::HeldCallback(ModuleRef(call.state), GilSafeRef(std::move(callback)), GilSafeRef(std::move(event_loop))));
  return BoxedPythonTool::create(reinterpret_cast<PyTypeObject*>(call.self), PyPythonTool{std::move(tool)});
}

Ref python_tool_name(Call call) { return new_str(BoxedPythonTool::of(call.self).tool->name()); }

constexpr auto kDefinitionJson = signature("definition_json");

Ref python_tool_definition_json(Call call) {
  base::Json definition;
  try {
    definition = base::to_json(BoxedPythonTool::of(call.self).tool->definition());
  } catch (const std::exception& error) {
    return raise(PyExc_RuntimeError, "{}{}", kDefinitionFailed, error.what());
  }
  return conversion::json_to_py(definition);
}

}  // namespace

tools::ToolPtr python_tool_of(ModuleState& state, PyObject* object) {
  if (!check_instance(object, state.type(ClassSlot::python_tool))) return nullptr;
  return BoxedPythonTool::of(object).tool;
}

int traverse_sole_owned_tool(const tools::ToolPtr& tool, visitproc visit, void* arg) {
  if (!tool || tool.use_count() != 1) return 0;
  const auto* python = dynamic_cast<const PythonTool*>(tool.get());
  return python ? python->traverse(visit, arg) : 0;
}

void clear_sole_owned_tool(const tools::ToolPtr& tool) {
  if (!tool || tool.use_count() != 1) return;
  if (const auto* python = dynamic_cast<const PythonTool*>(tool.get())) python->clear();
}

Ref create_python_tool_class(PyObject* module) {
  return TypeBuilder(model_api::qualified_class_name(module, "PythonTool"),
                     "Native handle for a Python-backed Quorvantis tool.")
      .holds<PyPythonTool>()
      .constructor<kPythonTool, python_tool_new>()
      .property<python_tool_name>("name", "The tool name.")
      .method<kDefinitionJson, python_tool_definition_json>("The tool's definition as a dict.")
      .build(module, ClassSlot::python_tool);
}

}  // namespace quorvantis::python
