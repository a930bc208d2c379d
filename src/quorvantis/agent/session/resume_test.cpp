#include "quorvantis/agent/session/resume.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;

LeasedSession leased() { return LeasedSession::of(AgentSession(scripted_agent({ScriptedAttempt::text("done")}))); }

TEST(SessionResume, TakesTheLeaseOfItsKindOrIsRefusedWhileTheSessionIsBusy) {
  for (const auto kind : {SessionResumeKind::run, SessionResumeKind::stream}) {
    SCOPED_TRACE(static_cast<int>(kind));
    const auto session = leased();
    auto lease = take_resume_lease(session, kind);
    ASSERT_TRUE(lease.has_value() && *lease);
    EXPECT_TRUE(session.leases->busy());
    // Only a stream's lease has an operation id, under which its control fills the slot.
    EXPECT_EQ((*lease)->operation_id(), kind == SessionResumeKind::stream ? 1u : 0u);
    EXPECT_EQ(take_resume_lease(session, SessionResumeKind::run).error(), SessionRefusal::busy);
    EXPECT_EQ(take_resume_lease(session, SessionResumeKind::stream).error(), SessionRefusal::busy);
    lease->reset();
    EXPECT_FALSE(session.leases->busy()) << "the last holder gives it back";
  }

  // A session without lease state takes none: nothing can refuse it.
  const LeasedSession bare{leased().session, nullptr};
  auto none = take_resume_lease(bare, SessionResumeKind::stream);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

}  // namespace
}  // namespace quorvantis::agent
