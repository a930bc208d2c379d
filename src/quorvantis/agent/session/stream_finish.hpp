#pragma once
// A session's finishes of a live run: the run's outcome written back into the session it ran on.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/live/stream.hpp"
#include "quorvantis/agent/session/session.hpp"

namespace quorvantis::agent {

// Completes the run and writes the outcome back into `session`, which must outlive the wait.
asio::awaitable<std::expected<AgentLiveStreamResult, AgentStreamError>> finish_into_session(AgentStreamHandle handle,
                                                                                            AgentSession& session);

// The write-back of `finish_into_session`: with a live result the session takes its context and
// result; without one the context rebuilt from the final state, and the error is returned.
std::expected<AgentLiveStreamResult, AgentStreamError> finish_completion_into_session(AgentStreamCompletion completion,
                                                                                      AgentSession& session);

}  // namespace quorvantis::agent
