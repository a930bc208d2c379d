#include "quorvantis/agent/session/lease.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quorvantis::agent {
namespace {

AgentControlHandle control_of_new_run() {
  return AgentControlHandle(
      std::make_shared<LiveRunState>(context::AgentContext{}));
}

TEST(SessionLease, OnePermitTakenWithoutWaitingAndGivenBackOnce) {
  auto state = std::make_shared<SessionLeaseState>();
  auto first = SessionOperationLease::acquire(state);
  ASSERT_TRUE(first);
  EXPECT_FALSE(SessionOperationLease::acquire(state)) << "a second lease while the first is held";
  first->release();
  auto second = SessionOperationLease::acquire(state);
  ASSERT_TRUE(second);
  // Releasing the first again must not free the session the second holds.
  first->release();
  EXPECT_FALSE(SessionOperationLease::acquire(state));
  second.reset();  // the last holder lets go without releasing
  EXPECT_TRUE(SessionOperationLease::acquire(state));
}

TEST(SessionLease, ReleaseClearsOnlyTheSlotItsOwnStreamFilled) {
  auto state = std::make_shared<SessionLeaseState>();
  const auto old_id = state->next_operation_id();
  EXPECT_EQ(old_id, 1u);
  auto old_lease = SessionOperationLease::acquire(state, true, old_id);
  const auto old_control = control_of_new_run();
  old_lease->fill_active_control(old_control);
  ASSERT_EQ(state->active_control()->state(), old_control.state());

  // A later stream (which took no lease of this session) replaced the control meanwhile.
  const auto newer_control = control_of_new_run();
  state->fill_active_control(newer_control, state->next_operation_id());
  old_lease->release();
  ASSERT_TRUE(state->active_control());
  EXPECT_EQ(state->active_control()->state(), newer_control.state());
  EXPECT_FALSE(state->busy());

  // Its own control goes with it.
  auto lease = SessionOperationLease::acquire(state, true, state->next_operation_id());
  lease->fill_active_control(control_of_new_run());
  lease->release();
  EXPECT_FALSE(state->active_control());
}

TEST(SessionLease, OperationIdsAdvanceAlsoForCallsThatFindTheSessionBusy) {
  auto state = std::make_shared<SessionLeaseState>();
  auto held = SessionOperationLease::acquire_for_stream(state);
  EXPECT_EQ(held->operation_id(), 1u);
  EXPECT_FALSE(SessionOperationLease::acquire_for_stream(state));
  EXPECT_EQ(state->next_operation_id(), 3u);
}

}  // namespace
}  // namespace quorvantis::agent
