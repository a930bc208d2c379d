#pragma once
// The finish of a stream `AgentRuntime.stream` started, as the stream class names it.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/agent_runtime.hpp"
#include "quorvantis/python/agent/agent_runtime.hpp"

namespace quorvantis::python::agent {

inline boost::asio::awaitable<
    std::expected<quorvantis::agent::AgentLiveStreamResult, quorvantis::agent::durable::AgentDurabilityError>>
finish_runtime_stream(RuntimeStreamBinding& binding, quorvantis::agent::AgentStreamHandle handle) {
  return binding.finish(std::move(handle));
}

}  // namespace quorvantis::python::agent
