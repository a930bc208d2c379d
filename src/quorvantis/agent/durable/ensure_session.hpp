#pragma once
// What every durable run does first: make sure the store holds an up-to-date record of the bound
// session, then deliver the stream publications earlier runs left pending.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/runtime/definition/agent_error.hpp"
#include "quorvantis/session/store_error.hpp"

namespace quorvantis::agent::durable {

// Without durability nothing is read or written. Otherwise the session record (a new one when the
// store has none) takes the session's full state, its trace context and the agent's id and name,
// and is saved unless a run admitted under a lease executes; then pending publications are
// flushed, their failures ignored. A store failure ends it before the save and the flush.
boost::asio::awaitable<std::expected<void, runtime::AgentError>> ensure_durable_session(
    AgentRuntime& runtime);

}  // namespace quorvantis::agent::durable
