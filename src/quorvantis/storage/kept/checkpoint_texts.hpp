#pragma once
// The texts a store wrote lately for checkpoints, each kept with the checkpoint it was written
// from (see record_texts.hpp): a run's evidence commit offers the run's checkpoints again, and one
// exactly equal to the checkpoint a text came from has that text, so its whole history is not
// written a second time.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quorvantis/context/run_state.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/storage/kept/kept_texts.hpp"

namespace quorvantis::storage {
class KeptRecordTexts;
}  // namespace quorvantis::storage

namespace quorvantis::storage::checkpoint_texts {

// `text` is the envelope text written for `checkpoint`; `reads_as_written` when it reads back as
// that very checkpoint, so that `read` may serve the checkpoint for it.
void remember(KeptRecordTexts& texts, const context::AgentCheckpoint& checkpoint,
              SharedText text, bool reads_as_written = false);

// The text kept for a checkpoint of the same run and id exactly equal to `offered`; null when
// there is none (another checkpoint under the id, an unknown id).
SharedText text_of(const KeptRecordTexts& texts, const context::AgentCheckpoint& offered);

// A checkpoint's row stored under `run_id` and `checkpoint_id`, read back: the checkpoint the text
// kept under those keys came from when the row is that text byte for byte (a kept text reads back
// as its checkpoint, so the two are exactly equal, lists shared), else the text decoded, through
// the store's decoded histories. Only the text kept under the row's keys is compared with it. Without
// `texts`, the text decoded. `kept_text`, when given, is set to the kept text the row was found to be.
session::StoreResult<context::AgentCheckpoint> read(KeptRecordTexts* texts, std::string_view run_id,
                                                   std::string_view checkpoint_id, std::string_view text,
                                                   std::shared_ptr<const base::LargeString>* kept_text = nullptr);

// The checkpoint a row known to hold `text` reads back as, without reading the row: the one the
// text kept under `run_id` and `checkpoint_id` came from, when `text` is that very kept text and
// reads back as it; none otherwise.
std::optional<context::AgentCheckpoint> kept_checkpoint(const KeptRecordTexts& texts, std::string_view run_id,
                                                        std::string_view checkpoint_id, const base::LargeString& text);

}  // namespace quorvantis::storage::checkpoint_texts
