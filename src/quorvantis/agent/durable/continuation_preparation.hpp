#pragma once
// A continuation's preparation as the durable runtime reports it.

#include <expected>

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/session/continuation.hpp"

namespace quorvantis::agent::durable {

// A failed preparation becomes invalid continuation evidence carrying its display text.
std::expected<session::PreparedContinuation, AgentDurabilityError> continuation_preparation_result(
    std::expected<session::PreparedContinuation, session::ContinuationPreparationError> prepared);

}  // namespace quorvantis::agent::durable
