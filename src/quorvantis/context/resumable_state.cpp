#include "quorvantis/context/resumable_state.hpp"

#include "quorvantis/base/record_codec.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::context::ResumableState);

namespace quorvantis::context {

bool is_default_started_at(base::Timestamp time) { return time == base::Timestamp{}; }

void ResumableState::after_read(ResumableState& state, const base::Json& json) {
  if (!base::holds_field<ResumableState>(json, "started_at")) state.started_at = base::system_clock()->now();
}

}  // namespace quorvantis::context
