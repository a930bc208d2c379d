#pragma once
// What the module keeps per module object, after CPython's own extension modules: its class
// objects, interned names, the module attributes it calls (imported on first use) and its own
// helper functions. A module function reaches it through its module, a method through its defining
// class, an instance through its type (the classes cannot be subclassed); native tasks that outlive
// the call hold a `ModuleRef`.
//
// The state is plain pointers, so the zeroed memory CPython allocates for it is a valid empty state.

#include <array>
#include <cstdint>

#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/gil_safe_ref.hpp"

namespace quorvantis::python {

// Every class of the module, in the order of its table, then the classes the test-only module
// binds to it.
enum class ClassSlot : std::uint8_t {
  agent,
  agent_runtime,
  agent_stream,
  run_result,
  agent_session,
  stream_run_result,
  capability_bundle,
  python_capability,
  agent_context_handle,
  tool_context,
  toolset_context,
  environment_provider,
  media_uploader,
  model_settings,
  provider_model,
  request_params,
  output_context,
  output_function,
  output_policy,
  output_schema,
  output_validator,
  output_value,
  stream_event,
  skill_package,
  skill_registry,
  python_session_store,
  sqlite_replay_event_log,
  sqlite_session_store,
  sqlite_stream_archive,
  subagent,
  function_model,
  test_model,
  python_tool,
  tool_result,
  toolset_lifecycle_policy,
  toolset,
  testing_counter,
  testing_holder,
  count,
};

// Attributes of other modules the module calls, imported when first needed: importing the module
// itself imports nothing.
enum class Imported : std::uint8_t {
  get_running_loop,          // asyncio
  iscoroutine,               // asyncio
  task,                      // asyncio.Task
  isawaitable,               // inspect
  concurrent_cancelled_error,  // concurrent.futures.CancelledError
  json_dumps,                // json
  count,
};

struct Names {
  PyObject* add_done_callback;
  PyObject* add_reader;
  PyObject* call_soon_threadsafe;
  PyObject* cancel;
  PyObject* cancelled;
  PyObject* create_future;
  PyObject* create_task;
  PyObject* done;
  PyObject* get_task_factory;
  PyObject* is_running;
  PyObject* model_dump;
  PyObject* model_dump_json;
  PyObject* remove_done_callback;
  PyObject* result;
  PyObject* set_exception;
  PyObject* set_result;
  PyObject* with_code;
};

struct ModuleState {
  PyObject* module;  // borrowed: the module object this state belongs to
  std::array<PyObject*, static_cast<std::size_t>(ClassSlot::count)> classes;
  std::array<PyObject*, static_cast<std::size_t>(Imported::count)> imported;
  Names names;
  // `loop.call_soon_threadsafe` targets that complete a future unless it is done by then.
  PyObject* set_result_unless_done;
  PyObject* set_exception_unless_done;

  PyTypeObject* type(ClassSlot slot) const {
    return reinterpret_cast<PyTypeObject*>(classes[static_cast<std::size_t>(slot)]);
  }
  // A borrowed reference to the attribute, importing it on first use; null with an exception set.
  PyObject* get(Imported which);
};

ModuleState& module_state(PyObject* module);
ModuleState& type_state(PyTypeObject* type);  // a class of the module, or one of its instances' types
// The state of the module object that made `type` when it is one of this module's classes, else
// null (no exception set): for checks that meet arbitrary objects before a state is at hand.
ModuleState* defining_state(PyTypeObject* type);

// Fills the names and helper functions; part of the exec step. False with an exception set.
bool init_module_state(PyObject* module);
int traverse_module_state(PyObject* module, visitproc visit, void* arg);
int clear_module_state(PyObject* module);
void free_module_state(void* module);

// A strong reference to the module, for native work that outlives the call that started it: the
// state lives as long as the module. Dropped on any thread.
class ModuleRef {
 public:
  explicit ModuleRef(ModuleState& state) : module_(GilSafeRef::borrow(state.module)), state_(&state) {}  // lock held
  ModuleState& state() const { return *state_; }
  ModuleRef clone() const { return ModuleRef(*state_); }  // lock held

 private:
  GilSafeRef module_;
  ModuleState* state_;
};

}  // namespace quorvantis::python
