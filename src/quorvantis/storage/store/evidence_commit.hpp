#pragma once
// A test's view into the run evidence commit.

namespace quorvantis::storage::evidence_testing {

// Called inside every evidence commit just before COMMIT, with every row written, so a test can stop
// a process at that point. None by default.
void set_before_commit_hook(void (*hook)());

}  // namespace quorvantis::storage::evidence_testing
