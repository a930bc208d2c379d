#pragma once
// `oauth_provider_status` and `oauth_provider_redacted_record`: what the auth file holds for a
// provider, without any token text.

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python::model_api {

Ref create_oauth_provider_status(PyObject* module);
Ref create_oauth_provider_redacted_record(PyObject* module);

}  // namespace quorvantis::python::model_api
