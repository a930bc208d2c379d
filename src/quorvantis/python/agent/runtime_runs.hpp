#pragma once
// The run members of `_native.AgentRuntime`: `run` and `run_stream` continue the runtime's one
// session (recorded in the bound store when it is durable) and `resume_after_hitl_by_id` continues
// a durable run that waits for a person. Each holds the runtime lock for its whole native
// operation, so runs of one runtime go one after another in request order.

#include <string>

#include "quorvantis/python/entry.hpp"

namespace quorvantis::python::agent {

inline constexpr auto kRuntimeRun = signature("run", arg<std::string>("prompt")).noting_failures();
inline constexpr auto kRuntimeRunStream = signature("run_stream", arg<std::string>("prompt")).noting_failures();
inline constexpr auto kRuntimeResumeById =
    signature("resume_after_hitl_by_id", arg<std::string>("session_id"), arg<std::string>("run_id"),
              arg<Ref>("approvals", none), arg<Ref>("deferred_results", none))
        .noting_failures();

inline constexpr const char* kRuntimeRunDoc = "Run the prompt on the runtime's session; resolves to a RunResult.";
inline constexpr const char* kRuntimeRunStreamDoc =
    "Run the prompt on the runtime's session collecting its stream records; resolves to a StreamRunResult.";
inline constexpr const char* kRuntimeResumeByIdDoc =
    "Resume a durable run waiting for human decisions by its ids; resolves to a RunResult.";

Ref runtime_run(Call call, std::string prompt);
Ref runtime_run_stream(Call call, std::string prompt);
Ref runtime_resume_after_hitl_by_id(Call call, std::string session_id, std::string run_id, Ref approvals,
                                    Ref deferred_results);

}  // namespace quorvantis::python::agent
