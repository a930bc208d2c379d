#pragma once
// The module functions that build native toolsets from plain data: the first-party bundles and
// their sets, the wrappers over one toolset (renaming, prefixing, filtering, metadata, approval,
// deferral), the combined, tool search and tool proxy toolsets over several, and the MCP toolset
// declared by configuration. None of them takes or calls back into Python code.

#include <cstdint>

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

enum class ToolsetFactory : std::uint8_t {
  core_toolsets,
  environment_toolsets,
  filesystem_toolset,
  shell_toolset,
  host_io_toolset,
  task_toolset,
  context_toolset,
  tool_search_toolset,
  tool_proxy_toolset,
  combined_toolset,
  mcp_toolset,
  prefixed_toolset,
  filtered_toolset,
  renamed_toolset,
  metadata_toolset,
  approval_required_toolset,
  deferred_toolset,
  count,
};

// The function object of `factory`, bound to `module`.
Ref create_toolset_factory(PyObject* module, ToolsetFactory factory);

// The same as an entry of the module's table.
template <ToolsetFactory F>
Ref create_toolset_factory(PyObject* module) {
  return create_toolset_factory(module, F);
}

}  // namespace quorvantis::python
