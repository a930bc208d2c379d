#pragma once
// The lease a resume of a session's waiting run after human decisions takes at its call, before it
// reads the decisions: a resume never runs beside another operation of the session (a gated tool
// would otherwise run twice, and the later finish would overwrite the other's turn). The resume's
// task holds it until it has given the session's mutex back (runs.hpp).

#include <cstdint>
#include <expected>

#include "quorvantis/agent/session/runs.hpp"

namespace quorvantis::agent {

// To a result (`resume_session_after_hitl`), or as a live run (`resume_session_after_hitl_stream`),
// whose stream holds the lease of a stream-starting operation, so its control fills the
// active-control slot.
enum class SessionResumeKind : std::uint8_t { run, stream };

// Refused while another operation holds the session's lease. A target without lease state takes
// none: the lease is then null.
std::expected<LeasePtr, SessionRefusal> take_resume_lease(const LeasedSession& target, SessionResumeKind kind);

}  // namespace quorvantis::agent
