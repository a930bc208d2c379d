#include "quorvantis/python/module.hpp"

#include "quorvantis/python/agent/agent.hpp"
#include "quorvantis/python/agent/agent_session.hpp"
#include "quorvantis/python/agent/agent_stream.hpp"
#include "quorvantis/python/runtime/capabilities.hpp"
#include "quorvantis/python/stream/display.hpp"
#include "quorvantis/python/agent/run.hpp"
#include "quorvantis/python/environment/environment_provider.hpp"
#include "quorvantis/python/host_memory.hpp"
#include "quorvantis/python/media/media_uploader.hpp"
#include "quorvantis/python/model/model_settings.hpp"
#include "quorvantis/python/model/oauth_status.hpp"
#include "quorvantis/python/model/provider_model.hpp"
#include "quorvantis/python/model/scripted_models.hpp"
#include "quorvantis/python/output/output_functions.hpp"
#include "quorvantis/python/output/output_policy.hpp"
#include "quorvantis/python/skills/skill_classes.hpp"
#include "quorvantis/python/sleep_echo.hpp"
#include "quorvantis/python/store/python_session_store_class.hpp"
#include "quorvantis/python/store/sqlite_replay.hpp"
#include "quorvantis/python/store/sqlite_session_store.hpp"
#include "quorvantis/python/tools/python_tool.hpp"
#include "quorvantis/python/tools/python_toolsets.hpp"
#include "quorvantis/python/tools/tool_context.hpp"
#include "quorvantis/python/tools/tool_result.hpp"
#include "quorvantis/python/tools/toolset.hpp"
#include "quorvantis/python/tools/toolset_context.hpp"
#include "quorvantis/python/tools/toolset_factories.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python {

namespace {

Ref version(Call) { return new_str(kModuleVersion); }

constexpr auto kVersion = signature("version").returns("str");

Ref create_version(PyObject* module) {
  return make_function(function<kVersion, version>("Return the native package version."), module);
}

// The fixed order of the module's classes and functions. An entry whose `create` is null is not
// part of the module yet; its slot keeps the order for when it lands.
constexpr ModuleEntry kEntries[] = {
    {EntryKind::function, "version", create_version},
    {EntryKind::class_, "Agent", agent::create_agent_class},
    {EntryKind::class_, "AgentRuntime", agent::create_agent_runtime_class},
    {EntryKind::class_, "AgentStream", agent::create_agent_stream_class},
    {EntryKind::class_, "RunResult", agent::create_run_result_class},
    {EntryKind::class_, "AgentSession", agent::create_agent_session_class},
    {EntryKind::class_, "StreamRunResult", agent::create_stream_run_result_class},
    {EntryKind::class_, "CapabilityBundle", create_capability_bundle_class},
    {EntryKind::class_, "PythonCapability", create_python_capability_class},
    {EntryKind::class_, "AgentContextHandle", create_agent_context_handle_class},
    {EntryKind::class_, "ToolContext", create_tool_context_class},
    {EntryKind::class_, "ToolsetContext", create_toolset_context_class},
    {EntryKind::class_, "EnvironmentProvider", create_environment_provider_class},
    {EntryKind::class_, "MediaUploader", create_media_uploader_class},
    {EntryKind::class_, "ModelSettings", model_api::create_model_settings_class},
    {EntryKind::class_, "ProviderModel", model_api::create_provider_model_class},
    {EntryKind::class_, "RequestParams", model_api::create_request_params_class},
    {EntryKind::function, "oauth_provider_status", model_api::create_oauth_provider_status},
    {EntryKind::function, "oauth_provider_redacted_record", model_api::create_oauth_provider_redacted_record},
    {EntryKind::class_, "OutputContext", create_output_context_class},
    {EntryKind::class_, "OutputFunction", create_output_function_class},
    {EntryKind::class_, "OutputPolicy", create_output_policy_class},
    {EntryKind::class_, "OutputSchema", create_output_schema_class},
    {EntryKind::class_, "OutputValidator", create_output_validator_class},
    {EntryKind::class_, "OutputValue", create_output_value_class},
    {EntryKind::class_, "StreamEvent", agent::create_stream_event_class},
    {EntryKind::function, "project_stream_records_to_display", create_project_stream_records_to_display},
    {EntryKind::function, "display_to_agui", create_display_to_agui},
    {EntryKind::function, "display_to_agui_jsonl", create_display_to_agui_jsonl},
    {EntryKind::class_, "SkillPackage", create_skill_package_class},
    {EntryKind::class_, "SkillRegistry", create_skill_registry_class},
    {EntryKind::class_, "PythonSessionStore", store::create_python_session_store_class},
    {EntryKind::class_, "SqliteReplayEventLog", store::create_sqlite_replay_event_log_class},
    {EntryKind::class_, "SqliteSessionStore", store::create_sqlite_session_store_class},
    {EntryKind::class_, "SqliteStreamArchive", store::create_sqlite_stream_archive_class},
    {EntryKind::class_, "Subagent", agent::create_subagent_class},
    {EntryKind::class_, "FunctionModel", model_api::create_function_model_class},
    {EntryKind::class_, "TestModel", model_api::create_test_model_class},
    {EntryKind::class_, "PythonTool", create_python_tool_class},
    {EntryKind::class_, "ToolResult", create_tool_result_class},
    {EntryKind::class_, "ToolsetLifecyclePolicy", create_toolset_lifecycle_policy_class},
    {EntryKind::class_, "Toolset", create_toolset_class},
    {EntryKind::function, "core_toolsets", create_toolset_factory<ToolsetFactory::core_toolsets>},
    {EntryKind::function, "environment_toolsets", create_toolset_factory<ToolsetFactory::environment_toolsets>},
    {EntryKind::function, "filesystem_toolset", create_toolset_factory<ToolsetFactory::filesystem_toolset>},
    {EntryKind::function, "shell_toolset", create_toolset_factory<ToolsetFactory::shell_toolset>},
    {EntryKind::function, "host_io_toolset", create_toolset_factory<ToolsetFactory::host_io_toolset>},
    {EntryKind::function, "task_toolset", create_toolset_factory<ToolsetFactory::task_toolset>},
    {EntryKind::function, "context_toolset", create_toolset_factory<ToolsetFactory::context_toolset>},
    {EntryKind::function, "tool_search_toolset", create_toolset_factory<ToolsetFactory::tool_search_toolset>},
    {EntryKind::function, "tool_proxy_toolset", create_toolset_factory<ToolsetFactory::tool_proxy_toolset>},
    {EntryKind::function, "combined_toolset", create_toolset_factory<ToolsetFactory::combined_toolset>},
    {EntryKind::function, "mcp_toolset", create_toolset_factory<ToolsetFactory::mcp_toolset>},
    {EntryKind::function, "prepared_toolset", create_prepared_toolset},
    {EntryKind::function, "dynamic_toolset", create_dynamic_toolset},
    {EntryKind::function, "prefixed_toolset", create_toolset_factory<ToolsetFactory::prefixed_toolset>},
    {EntryKind::function, "filtered_toolset", create_toolset_factory<ToolsetFactory::filtered_toolset>},
    {EntryKind::function, "renamed_toolset", create_toolset_factory<ToolsetFactory::renamed_toolset>},
    {EntryKind::function, "metadata_toolset", create_toolset_factory<ToolsetFactory::metadata_toolset>},
    {EntryKind::function, "approval_required_toolset",
     create_toolset_factory<ToolsetFactory::approval_required_toolset>},
    {EntryKind::function, "deferred_toolset", create_toolset_factory<ToolsetFactory::deferred_toolset>},
    {EntryKind::function, "sleep_echo", create_sleep_echo},
};
static_assert(std::size(kEntries) == 62);

}  // namespace

int exec_module(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise(PyExc_TypeError, "'{}' object is not an instance of 'module'", type_name(module));
    return -1;
  }
  give_large_blocks_back();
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
