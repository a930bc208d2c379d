#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// The parts of the test-only module `_quorvantis_testing` (see module.cpp).

#include <memory>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::testing {

// Probes of the argument parser, the type builder and the exception barrier.
std::vector<FunctionDef> capi_functions();
// Adds the test classes to `testing`, bound to `module`. False with an exception set.
bool add_capi_classes(PyObject* module, PyObject* testing);
// Probes of the awaitable bridge and the Python callbacks.
std::vector<FunctionDef> bridge_functions();
// Probes that run tool calls through the tool registry.
std::vector<FunctionDef> tools_functions();

// Probes of the model classes: the adapter a model object holds, and one request through it.
std::vector<FunctionDef> model_functions();
// Probe of the media uploader: one upload.
std::vector<FunctionDef> media_functions();
// Probes that run one operation of an environment provider.
std::vector<FunctionDef> environment_functions();
// Probes of the store extraction for the runtime and of one session-store operation on its result.
std::vector<FunctionDef> store_functions();
// Probes of a SqliteSessionStore's statements, captured and replayed, and of its log checkpointer.
std::vector<FunctionDef> store_replay_functions();
// Probe that holds an agent runtime's lock for a while.
std::vector<FunctionDef> agent_runtime_functions();

// A scripted environment from {"id", "workspace"?, "resources"?: [ResourceRef], "export_error"?: text}.
std::shared_ptr<environment::EnvironmentProvider> scripted_environment(const base::Json& spec);

// Probes that build a ToolContext and cancel its token.
std::vector<FunctionDef> tool_context_functions();

// Probes that run one prompt through a native agent over a scripted model and build a toolset's
// context.
std::vector<FunctionDef> agent_run_functions();

// Probe of live streams: a session whose model streams many text deltas.
std::vector<FunctionDef> agent_stream_functions();

// Probe of the stream methods that need a session: a live stream bound to none.
std::vector<FunctionDef> agent_stream_control_functions();

// Probes of the skill classes: an in-memory environment holding skill files, and the conversion of
// the agents' `skills` argument.
std::vector<FunctionDef> skills_functions();

// Probes of the conversions the agent classes share: HITL decisions, bus messages, control receipts
// and the coded error of a control with no live run.
std::vector<FunctionDef> agent_errors_functions();

// Probes of the agent classes: what an Agent and a Subagent hold.
std::vector<FunctionDef> agent_functions();

// Probe of the compaction state a context carries through compaction, handoff, runs and copies.
std::vector<FunctionDef> context_flags_functions();

// Probe of the final-output parser and its schema validation.
std::vector<FunctionDef> output_functions();

// The agent benchmark's floor probes.
std::vector<FunctionDef> bench_functions();

// The Python value of a probe's JSON result; the probes' futures finish with it.
inline Ref json_result_to_py(base::Json&& value) { return conversion::json_to_py(value); }

}  // namespace quorvantis::python::testing
