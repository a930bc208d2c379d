#include "quorvantis/agent/durable/durability.hpp"

#include <gtest/gtest.h>

namespace quorvantis::agent::durable {
namespace {

TEST(AgentDurabilityError, DisplayTexts) {
  const struct {
    AgentDurabilityError error;
    std::string_view display;
  } cases[] = {
      {AgentDurabilityError::not_bound(), "agent runtime is not bound to a durable session store"},
      {AgentDurabilityError::session_mismatch("s1", "s2"), "durable runtime is bound to session s1, not s2"},
      {AgentDurabilityError::missing_checkpoint_state("s1", "r1"), "resume snapshot for s1:r1 has no checkpoint state"},
      {AgentDurabilityError::invalid_continuation_evidence("run r1 has no terminal projection"),
       "invalid durable continuation evidence: run r1 has no terminal projection"},
      {AgentDurabilityError::store(session::SessionStoreError::stale_fence("a1")), "session stale fence: a1"},
      {AgentDurabilityError::replay(stream::ReplayError::not_found("7")), "stream record not found: 7"},
      {AgentDurabilityError::missing_publication_sink("replay", "pub-1"), "publication pub-1 requires missing replay sink"},
      {AgentDurabilityError::hitl(AgentHitlError::no_pending_hitl()), "waiting run has no pending HITL tool calls"},
      {AgentDurabilityError::agent(runtime::AgentError::step_limit_exceeded(3)), "step limit exceeded after 3 steps"},
      {AgentDurabilityError::stream(AgentStreamError::task_failed("panic")), "agent stream task failed: panic"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

}  // namespace
}  // namespace quorvantis::agent::durable
