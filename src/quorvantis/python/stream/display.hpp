#pragma once
// The module functions that turn a run's raw stream records into display messages and AG-UI
// events, for user interfaces that have no store.

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

Ref create_project_stream_records_to_display(PyObject* module);
Ref create_display_to_agui(PyObject* module);
Ref create_display_to_agui_jsonl(PyObject* module);

}  // namespace quorvantis::python
