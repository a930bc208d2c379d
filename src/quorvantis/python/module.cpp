#include "quorvantis/python/module.hpp"

#include "quorvantis/python/sleep_echo.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

Ref version(Call) { return new_str(kModuleVersion); }

constexpr auto kVersion = signature("version");

Ref create_version(PyObject* module) {
  return make_function(function<kVersion, version>("Return the native package version."), module);
}

using enum EntryKind;

// The fixed order of the module's classes and functions. An entry whose `create` is null is not
// part of the module yet; its slot keeps the order for when it lands.
constexpr ModuleEntry kEntries[] = {
    {function, "version", create_version},
    {class_, "Agent", nullptr},
    {class_, "AgentRuntime", nullptr},
    {class_, "AgentStream", nullptr},
    {class_, "RunResult", nullptr},
    {class_, "AgentSession", nullptr},
    {class_, "StreamRunResult", nullptr},
    {class_, "CapabilityBundle", nullptr},
    {class_, "PythonCapability", nullptr},
    {class_, "AgentContextHandle", nullptr},
    {class_, "ToolContext", nullptr},
    {class_, "ToolsetContext", nullptr},
    {class_, "EnvironmentProvider", nullptr},
    {class_, "MediaUploader", nullptr},
    {class_, "ModelSettings", nullptr},
    {class_, "ProviderModel", nullptr},
    {class_, "RequestParams", nullptr},
    {function, "oauth_provider_status", nullptr},
    {function, "oauth_provider_redacted_record", nullptr},
    {class_, "OutputContext", nullptr},
    {class_, "OutputFunction", nullptr},
    {class_, "OutputPolicy", nullptr},
    {class_, "OutputSchema", nullptr},
    {class_, "OutputValidator", nullptr},
    {class_, "OutputValue", nullptr},
    {class_, "StreamEvent", nullptr},
    {function, "project_stream_records_to_display", nullptr},
    {function, "display_to_agui", nullptr},
    {function, "display_to_agui_jsonl", nullptr},
    {class_, "SkillPackage", nullptr},
    {class_, "SkillRegistry", nullptr},
    {class_, "PythonSessionStore", nullptr},
    {class_, "SqliteReplayEventLog", nullptr},
    {class_, "SqliteSessionStore", nullptr},
    {class_, "SqliteStreamArchive", nullptr},
    {class_, "Subagent", nullptr},
    {class_, "FunctionModel", nullptr},
    {class_, "TestModel", nullptr},
    {class_, "PythonTool", nullptr},
    {class_, "ToolResult", nullptr},
    {class_, "ToolsetLifecyclePolicy", nullptr},
    {class_, "Toolset", nullptr},
    {function, "core_toolsets", nullptr},
    {function, "environment_toolsets", nullptr},
    {function, "filesystem_toolset", nullptr},
    {function, "shell_toolset", nullptr},
    {function, "host_io_toolset", nullptr},
    {function, "task_toolset", nullptr},
    {function, "context_toolset", nullptr},
    {function, "tool_search_toolset", nullptr},
    {function, "tool_proxy_toolset", nullptr},
    {function, "combined_toolset", nullptr},
    {function, "mcp_toolset", nullptr},
    {function, "prepared_toolset", nullptr},
    {function, "dynamic_toolset", nullptr},
    {function, "prefixed_toolset", nullptr},
    {function, "filtered_toolset", nullptr},
    {function, "renamed_toolset", nullptr},
    {function, "metadata_toolset", nullptr},
    {function, "approval_required_toolset", nullptr},
    {function, "deferred_toolset", nullptr},
    {function, "sleep_echo", create_sleep_echo},
};
static_assert(std::size(kEntries) == 62);

}  // namespace

std::span<const ModuleEntry> module_entries() { return kEntries; }

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise(PyExc_TypeError, "'{}' object is not an instance of 'module'", type_name(module));
    return -1;
  }
  if (!init_module_state(module)) return -1;
  if (PyModule_AddStringConstant(module, "__version__", kModuleVersion) < 0) return -1;
  for (const ModuleEntry& entry : kEntries) {
    if (!entry.create) continue;
    Ref object = entry.create(module);
    if (!object || PyModule_AddObjectRef(module, entry.name, object.get()) < 0) return -1;
  }
  return 0;
}

}  // namespace quorvantis::python
