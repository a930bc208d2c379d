#include "quorvantis/python/store/python_session_store_class.hpp"

#include <utility>

#include "quorvantis/python/store/python_session_store.hpp"
#include "quorvantis/python/store/store_methods.hpp"
#include "quorvantis/session/store/whole_store.hpp"

namespace quorvantis::python::store {

namespace {

// The adapter as the whole store the runtime takes: the roles a Python store lacks answer
// "unsupported".
using WholePythonStore = session::WholeStore<PythonSessionStore>;

struct PyPythonSessionStore {
  // Set at construction, never replaced; running operations and runtimes share it.
  std::shared_ptr<WholePythonStore> adapter;

  int traverse(visitproc visit, void* arg) const { return visit_sole_owned(adapter, visit, arg); }
  void clear() {
    if (adapter && adapter.use_count() == 1) adapter->roles().clear();
  }
};
using BoxedPythonSessionStore = Boxed<PyPythonSessionStore>;

std::shared_ptr<session::SessionStore> python_store_of(PyObject* self) {
  return BoxedPythonSessionStore::of(self).adapter;
}

// Both objects are held as given: a wrong one shows only when a method runs, as a store failure.
constexpr auto kPythonStoreNew = signature("PythonSessionStore", arg<Ref>("store"), arg<Ref>("event_loop"));
Ref python_store_new(Call call, Ref store_object, Ref event_loop) {
  auto adapter = std::make_shared<WholePythonStore>(ModuleRef(call.state), GilSafeRef(std::move(store_object)),
                                                      GilSafeRef(std::move(event_loop)));
  return BoxedPythonSessionStore::create(call.state.type(ClassSlot::python_session_store),
                                         PyPythonSessionStore{std::move(adapter)});
}

using PythonStoreMethods = SessionRunMethods<python_store_of>;
using PythonStoreRecordMethods = SessionRecordMethods<python_store_of>;

}  // namespace

std::shared_ptr<session::SessionStore> python_session_store_handle(ModuleState& state, PyObject* value) {
  if (!PyObject_TypeCheck(value, state.type(ClassSlot::python_session_store))) return nullptr;
  return python_store_of(value);
}

Ref create_python_session_store_class(PyObject* module) {
  TypeBuilder builder("quorvantis._native.PythonSessionStore", "Python-visible callback-backed session store handle.");
  builder.holds<PyPythonSessionStore>().constructor<kPythonStoreNew, python_store_new>();
  PythonStoreMethods::add_to(builder);
  PythonStoreRecordMethods::add_to(builder);
  return builder.build(module, ClassSlot::python_session_store);
}

}  // namespace quorvantis::python::store
