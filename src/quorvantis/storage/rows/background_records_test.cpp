#include <gtest/gtest.h>

#include <array>

#include "quorvantis/storage/rows/background_records.hpp"

namespace quorvantis::storage {
namespace {

using Execution = session::DurableBackgroundSubagentExecutionStatus;

TEST(BackgroundTransitions, EveryPairOfStatuses) {
  using E = Execution;
  constexpr std::array<E, 7> statuses{E::accepted,  E::starting, E::running,  E::waiting,
                                      E::completed, E::failed,   E::cancelled};
  // Row: from; column: to, in the order above.
  constexpr std::array<std::array<bool, 7>, 7> allowed{{
      {true, true, false, false, false, true, true},
      {false, true, true, false, false, true, true},
      {false, false, true, true, true, true, true},
      {false, false, true, true, true, true, true},
      {false, false, false, false, true, false, false},
      {false, false, false, false, false, true, false},
      {false, false, false, false, false, false, true},
  }};
  for (std::size_t from = 0; from < statuses.size(); ++from) {
    for (std::size_t to = 0; to < statuses.size(); ++to) {
      EXPECT_EQ(background::valid_background_transition(statuses[from], statuses[to]), allowed[from][to])
          << from << " -> " << to;
    }
  }
}

}  // namespace
}  // namespace quorvantis::storage
