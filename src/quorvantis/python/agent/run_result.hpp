#pragma once
// `_native.RunResult`, `_native.StreamRunResult` and `_native.StreamEvent`: what a run, a collected
// stream and one stream record look like from Python. They have no constructor; each wraps the
// result the engine wrote once as JSON (`agent::run_result_data` and its kin), so copies share it
// and every property read builds fresh Python objects.

#include <memory>

#include "quorvantis/agent/run_result_projection.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python::agent {

using quorvantis::agent::ResultWriteError;
using quorvantis::agent::RunResultData;
using quorvantis::agent::StreamEventData;
using quorvantis::agent::StreamRunResultData;

// New Python objects over the written data (a null event: None); null with an exception set.
Ref wrap_written(ModuleState& state, std::shared_ptr<const RunResultData> data);
Ref wrap_written(ModuleState& state, std::shared_ptr<const StreamEventData> data);
Ref wrap_written(ModuleState& state, StreamRunResultData data);

// Raises a write failure as its exception class (ValueError or RuntimeError); returns null.
std::nullptr_t raise_write_error(const ResultWriteError& error);

Ref create_run_result_class(PyObject* module);
Ref create_stream_run_result_class(PyObject* module);
Ref create_stream_event_class(PyObject* module);

}  // namespace quorvantis::python::agent
