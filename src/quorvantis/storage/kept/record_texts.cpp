#include "quorvantis/storage/kept/record_texts.hpp"

namespace quorvantis::storage {

namespace {

// The budget's shares, in eighths: a run writes a dozen checkpoints, each holding the whole history,
// before its evidence commit offers them again; a session row holds the history once, a run row
// none.
constexpr std::size_t share(std::size_t budget, std::size_t eighths) { return budget / 8 * eighths; }

// A few conversations at once: sessions on one process interleave their runs.
constexpr std::size_t kConversations = 8;

}  // namespace

KeptRecordTexts::KeptRecordTexts(std::size_t budget)
    : checkpoints(share(budget, 3)),
      runs(share(budget, 1) / 2),
      sessions(share(budget, 1)),
      decoded(share(budget, 1), share(budget, 1)),
      histories(
          kConversations,
          [this](const model::ModelMessage& message, std::string_view text) { decoded.remember_written(message, text); },
          share(budget, 1) + share(budget, 1) / 2) {}

std::size_t KeptRecordTexts::bytes() const {
  return checkpoints.bytes() + runs.bytes() + sessions.bytes() + decoded.bytes() + histories.bytes();
}

}  // namespace quorvantis::storage
