#pragma once
// What every projected display message shares: the record's sequence, the context's session, the
// effective run id, public visibility and no trace context, stamped by the clock at projection.

#include <cstdint>
#include <string>

#include "quorvantis/base/time.hpp"
#include "quorvantis/stream/display_message.hpp"

namespace quorvantis::stream {

DisplayMessage projected_message(const DisplayProjectionContext& context, std::uint64_t sequence, std::string run_id,
                                 DisplayMessageKind kind, const base::Clock& clock);

}  // namespace quorvantis::stream
