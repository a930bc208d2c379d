#pragma once
// `_native.MediaUploader`: the media-upload filter hands each inline payload to an async Python
// callable, which stores it and answers the content part that replaces it.

#include <expected>
#include <memory>
#include <string>

#include "quorvantis/base/json.hpp"
#include "quorvantis/filters/media_upload.hpp"
#include "quorvantis/python/capi.hpp"
#include "quorvantis/python/module_state.hpp"

namespace quorvantis::python {

Ref create_media_uploader_class(PyObject* module);

// The `media_uploader` argument of the agent classes: none for None; the shared uploader of an
// instance or of what `to_native()` returns. False with an exception set.
bool extract_media_uploader(ModuleState& state, PyObject* value, filters::MediaUploaderPtr& out);

// An upload result read as the content part that replaces the payload, or the message why not.
std::expected<model::ContentPart, std::string> upload_result_to_content_part(base::Json result);

}  // namespace quorvantis::python
