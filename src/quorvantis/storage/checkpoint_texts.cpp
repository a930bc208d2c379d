#include "quorvantis/storage/checkpoint_texts.hpp"

#include <utility>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/storage/history_decoding.hpp"
#include "quorvantis/storage/record_texts.hpp"

namespace quorvantis::storage::checkpoint_texts {

namespace {

std::string checkpoint_key(const context::AgentCheckpoint& checkpoint) {
  const auto& run = checkpoint.run_id.str();
  const auto& id = checkpoint.checkpoint_id.str();
  std::string key;
  key.reserve(run.size() + id.size() + 1);
  key.append(run).push_back('\0');
  key.append(id);
  return key;
}

}  // namespace

void remember(KeptRecordTexts& texts, const context::AgentCheckpoint& checkpoint,
              std::shared_ptr<const std::string> text, bool reads_as_written) {
  texts.checkpoints.keep(std::make_shared<const KeptCheckpointText>(KeptCheckpointText{
      .key = checkpoint_key(checkpoint), .text = std::move(text), .checkpoint = checkpoint,
      .reads_as_written = reads_as_written}));
}

std::shared_ptr<const std::string> text_of(const KeptRecordTexts& texts, const context::AgentCheckpoint& offered) {
  const auto kept = texts.checkpoints.find(checkpoint_key(offered));
  if (!kept) return nullptr;
  // Exactly equal values, zeros told apart by sign, have equal texts. The histories, shared or made
  // of shared messages, are compared message by message, never through their texts.
  const base::SignedZerosApart exactly;
  if (!base::exact_equal(kept->checkpoint, offered)) return nullptr;
  return kept->text;
}

session::StoreResult<context::AgentCheckpoint> read(KeptRecordTexts* texts, std::string_view text) {
  if (texts == nullptr) return sqlite::deserialize_json_record<context::AgentCheckpoint>(text);
  // Newest first: a run reads its own checkpoints back soon after writing them.
  const auto kept = texts->checkpoints.find_text(text, [](const KeptCheckpointText& k) { return k.reads_as_written; });
  if (kept) return kept->checkpoint;
  return deserialize_record_with_history<context::AgentCheckpoint>(&texts->decoded, text);
}

}  // namespace quorvantis::storage::checkpoint_texts
