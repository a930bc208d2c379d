#include "quorvantis/stream/display/common.hpp"

#include <utility>

namespace quorvantis::stream {

DisplayMessage projected_message(const DisplayProjectionContext& context, std::uint64_t sequence, std::string run_id,
                                 DisplayMessageKind kind, const base::Clock& clock) {
  return DisplayMessage::create(sequence, context.session_id, std::move(run_id), kind, clock);
}

}  // namespace quorvantis::stream
