#pragma once
// Folding one set of request parameters into another: a capability bundle's parameters laid over
// the agent's.

#include "quorvantis/model/adapter.hpp"

namespace quorvantis::runtime {

// For lists of named things (tools by name, native tools by type) the base wins and only new
// names are appended; single settings and map entries: the overlay wins where it has a value;
// instructions are concatenated; thinking settings are taken whole.
model::ModelRequestParameters merge_request_params(const model::ModelRequestParameters& base,
                                                   const model::ModelRequestParameters& overlay);

}  // namespace quorvantis::runtime
