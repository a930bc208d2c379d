#include "quorvantis/python/module_function.hpp"

#include <deque>

namespace quorvantis::python {

Ref make_function(const FunctionSpec& spec, PyObject* module) {
  // Definitions must outlive the function objects, which may outlive the module.
  static std::deque<std::pair<std::string, PyMethodDef>> definitions;
  auto& [doc, def] = definitions.emplace_back(signed_doc(spec.signature, spec.doc), PyMethodDef{});
  def = PyMethodDef{spec.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(spec.function)),
                    METH_FASTCALL | METH_KEYWORDS, doc.c_str()};
  Ref module_name = Ref::check(PyModule_GetNameObject(module));
  if (!module_name) return nullptr;
  return Ref::check(PyCFunction_NewEx(&def, module, module_name.get()));
}

}  // namespace quorvantis::python
