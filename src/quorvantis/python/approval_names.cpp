#include "quorvantis/python/approval_names.hpp"

#include <algorithm>

#include "quorvantis/agent/builder.hpp"

namespace quorvantis::python {

bool from_py(PyObject* object, ApprovalToolNames& out) {
  std::vector<std::string> names;
  if (!from_py(object, names)) return false;
  if (std::ranges::any_of(names, [](const std::string& name) { return name.empty(); })) {
    raise(PyExc_ValueError, "{}", quorvantis::agent::AgentBuilderError::empty_approval_tool_name().display());
    return false;
  }
  out.names = std::move(names);
  return true;
}

}  // namespace quorvantis::python
