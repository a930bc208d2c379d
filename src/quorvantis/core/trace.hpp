#pragma once
// Tracing identity carried through a run, a model request or a tool call.

#include <optional>
#include <string>
#include <tuple>

#include "quorvantis/base/record.hpp"

namespace quorvantis::core {

struct TraceContext {
  std::optional<std::string> trace_id;
  std::optional<std::string> span_id;
  std::optional<std::string> parent_span_id;
  std::optional<std::string> trace_state;
  base::JsonObject metadata;

  bool operator==(const TraceContext&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("trace_id", &TraceContext::trace_id), field("span_id", &TraceContext::span_id),
                           field("parent_span_id", &TraceContext::parent_span_id),
                           field("trace_state", &TraceContext::trace_state),
                           field("metadata", &TraceContext::metadata).defaulted().skip_if_empty());
  }
};

// Every field equal, metadata compared exactly (1 is not 1.0).
inline bool exact_equal(const TraceContext& a, const TraceContext& b) {
  return a.trace_id == b.trace_id && a.span_id == b.span_id && a.parent_span_id == b.parent_span_id &&
         a.trace_state == b.trace_state && base::exact_equal(a.metadata, b.metadata);
}

}  // namespace quorvantis::core

QUORVANTIS_DECLARE_RECORD(quorvantis::core::TraceContext);
