#pragma once
// What every durable run does first: make sure the store holds an up-to-date record of the bound
// session, then deliver the stream publications earlier runs left pending. Also the session's
// export of its environment's state, which recording stores with each run, and the mapping of a
// failed continuation preparation into the durable runtime's error.

#include <expected>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/durable/evidence.hpp"
#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/types.hpp"
#include "quorvantis/runtime/agent_error.hpp"
#include "quorvantis/session/continuation.hpp"
#include "quorvantis/session/store_error.hpp"

namespace quorvantis::agent::durable {

// Without durability nothing is read or written. Otherwise the session record (a new one when the
// store has none) takes the session's full state, its trace context and the agent's id and name,
// and is saved unless a run admitted under a lease executes; then pending publications are
// flushed, their failures ignored. A store failure ends it before the save and the flush.
boost::asio::awaitable<std::expected<void, runtime::AgentError>> ensure_durable_session(
    AgentRuntime& runtime);

// None without an attached environment; the provider's failure unchanged.
boost::asio::awaitable<std::expected<std::optional<environment::EnvironmentState>, environment::EnvironmentError>>
export_environment_state(const AgentSession& session);

// A failed preparation becomes invalid continuation evidence carrying its display text.
std::expected<session::PreparedContinuation, AgentDurabilityError> continuation_preparation_result(
    std::expected<session::PreparedContinuation, session::ContinuationPreparationError> prepared);

}  // namespace quorvantis::agent::durable
