#pragma once
// The run members of `_native.AgentRuntime`: `run` and `run_stream` continue the runtime's one
// session (recorded in the bound store when it is durable), `stream` starts a live run of it that
// reaches the session when the stream is finished, and `resume_after_hitl_by_id` continues a
// durable run that waits for a person. The awaitables hold the runtime lock for their whole native
// operation, so runs of one runtime go one after another in request order.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/live_stream.hpp"
#include "quorvantis/python/agent/agent_runtime.hpp"
#include "quorvantis/python/entry.hpp"

namespace quorvantis::python::agent {

inline constexpr auto kRuntimeRun = signature("run", arg<std::string>("prompt")).noting_failures();
inline constexpr auto kRuntimeRunStream = signature("run_stream", arg<std::string>("prompt")).noting_failures();
inline constexpr auto kRuntimeStream = signature("stream", arg<std::string>("prompt")).noting_failures();
inline constexpr auto kRuntimeResumeById =
    signature("resume_after_hitl_by_id", arg<std::string>("session_id"), arg<std::string>("run_id"),
              arg<Ref>("approvals", none), arg<Ref>("deferred_results", none))
        .noting_failures();

// What a call that finds the runtime's lock held by another operation raises.
inline constexpr const char* kRuntimeBusy = "runtime is busy";

inline constexpr const char* kRuntimeRunDoc = "Run the prompt on the runtime's session; resolves to a RunResult.";
inline constexpr const char* kRuntimeRunStreamDoc =
    "Run the prompt on the runtime's session collecting its stream records; resolves to a StreamRunResult.";
inline constexpr const char* kRuntimeStreamDoc =
    "Start a live run of the prompt on the runtime's session; the session takes it when the stream is finished.";
inline constexpr const char* kRuntimeResumeByIdDoc =
    "Resume a durable run waiting for human decisions by its ids; resolves to a RunResult.";

Ref runtime_run(Call call, std::string prompt);
Ref runtime_run_stream(Call call, std::string prompt);
Ref runtime_stream(Call call, std::string prompt);
Ref runtime_resume_after_hitl_by_id(Call call, std::string session_id, std::string run_id, Ref approvals,
                                    Ref deferred_results);

// The finish of a stream `stream` started: under the runtime lock the runtime completes the run,
// writes it into its session and, when durable, records it with the prompt as its input.
boost::asio::awaitable<std::expected<quorvantis::agent::AgentLiveStreamResult,
                                     quorvantis::agent::durable::AgentDurabilityError>>
finish_runtime_stream(RuntimeStreamBinding& binding, quorvantis::agent::AgentStreamHandle handle);

}  // namespace quorvantis::python::agent
