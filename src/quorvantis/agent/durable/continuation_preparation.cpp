#include "quorvantis/agent/durable/continuation_preparation.hpp"

#include <utility>

namespace quorvantis::agent::durable {

std::expected<session::PreparedContinuation, AgentDurabilityError> continuation_preparation_result(
    std::expected<session::PreparedContinuation, session::ContinuationPreparationError> prepared) {
  if (!prepared) {
    return std::unexpected(AgentDurabilityError::invalid_continuation_evidence(prepared.error().display()));
  }
  return std::move(*prepared);
}

}  // namespace quorvantis::agent::durable
