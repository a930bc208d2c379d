#include "quorvantis/agent/session/resume.hpp"

namespace quorvantis::agent {

std::expected<LeasePtr, SessionRefusal> take_resume_lease(const LeasedSession& target, SessionResumeKind kind) {
  if (!target.leases) return LeasePtr{};
  auto lease = kind == SessionResumeKind::stream ? target.take_stream_lease() : target.take_lease();
  if (!lease) return std::unexpected(SessionRefusal::busy);
  return lease;
}

}  // namespace quorvantis::agent
