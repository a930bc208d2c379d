#pragma once
// The state steps over kept terminal results: which delivered results are evicted beyond the bound,
// and how many artifact bytes are still retained. Both run inside a locked step of their caller.

#include <cstddef>
#include <cstdint>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"

namespace quorvantis::agent::subagent::supervisor {

// Evicts delivered results, earliest completed first (then by attempt id), until at most `max_kept`
// remain; a result whose context delta or result message is still pending stays, and so does every
// undelivered or claimed one, however many there are. An agent id whose last trace goes loses its
// conversation binding.
void trim_results(BackgroundSubagentState& state, std::size_t max_kept);

// The bytes of artifacts still retained after `now`: kept artifact results and the artifacts of
// pending terminal evidence, saturating.
std::uint64_t projected_retained_artifact_bytes(const BackgroundSubagentState& state, base::Timestamp now);

}  // namespace quorvantis::agent::subagent::supervisor
