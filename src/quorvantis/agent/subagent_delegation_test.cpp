#include "quorvantis/agent/subagent_delegation.hpp"

#include <gtest/gtest.h>

namespace quorvantis::agent {
namespace {

TEST(SubagentDelegationMode, ExternalNamesRoundTrip) {
  for (const auto mode :
       {SubagentDelegationMode::blocking, SubagentDelegationMode::async, SubagentDelegationMode::blocking_and_async}) {
    EXPECT_EQ(parse_subagent_delegation_mode(subagent_delegation_mode_name(mode)), mode);
  }
  EXPECT_EQ(subagent_delegation_mode_name(SubagentDelegationMode::blocking_and_async), "blocking_and_async");
  for (const auto* other : {"", "none", "Blocking", "async ", "blocking-and-async"}) {
    EXPECT_EQ(parse_subagent_delegation_mode(other), std::nullopt) << other;
  }
}

}  // namespace
}  // namespace quorvantis::agent
