#pragma once
// The texts this process wrote lately for checkpoints, each kept with the checkpoint it was written
// from: a run's evidence commit offers the run's checkpoints again, and one exactly equal to the
// checkpoint a text came from has that text, so its whole history is not written a second time.

#include <cstddef>
#include <memory>
#include <string>

#include "quorvantis/context/run_state.hpp"

namespace quorvantis::storage::checkpoint_texts {

// `text` is the envelope text written for `checkpoint`.
void remember(const context::AgentCheckpoint& checkpoint, std::shared_ptr<const std::string> text);

// The text kept for a checkpoint of the same run and id exactly equal to `offered`; null when
// there is none (another checkpoint under the id, an unknown id).
std::shared_ptr<const std::string> text_of(const context::AgentCheckpoint& offered);

// The length of the text kept last: the next checkpoint of a run is about as long.
std::size_t last_size();

}  // namespace quorvantis::storage::checkpoint_texts
