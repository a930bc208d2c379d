#include "quorvantis/storage/kept/checkpoint_texts.hpp"

#include <utility>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/storage/kept/history_decoding.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"

namespace quorvantis::storage::checkpoint_texts {

namespace {

std::string checkpoint_key(std::string_view run, std::string_view id) {
  std::string key;
  key.reserve(run.size() + id.size() + 1);
  key.append(run).push_back('\0');
  key.append(id);
  return key;
}

std::string checkpoint_key(const context::AgentCheckpoint& checkpoint) {
  return checkpoint_key(checkpoint.run_id.str(), checkpoint.checkpoint_id.str());
}

}  // namespace

void remember(KeptRecordTexts& texts, const context::AgentCheckpoint& checkpoint,
              SharedText text, bool reads_as_written) {
  texts.checkpoints.keep(std::make_shared<const KeptCheckpointText>(KeptCheckpointText{
      .key = checkpoint_key(checkpoint), .text = std::move(text), .checkpoint = checkpoint,
      .reads_as_written = reads_as_written}));
}

SharedText text_of(const KeptRecordTexts& texts, const context::AgentCheckpoint& offered) {
  const auto kept = texts.checkpoints.find(checkpoint_key(offered));
  if (!kept) return nullptr;
  // Exactly equal values, zeros told apart by sign, have equal texts. The histories, shared or made
  // of shared messages, are compared message by message, never through their texts.
  const base::SignedZerosApart exactly;
  if (!base::exact_equal(kept->checkpoint, offered)) return nullptr;
  return kept->text;
}

session::StoreResult<context::AgentCheckpoint> read(KeptRecordTexts* texts, std::string_view run_id,
                                                   std::string_view checkpoint_id, std::string_view text,
                                                   std::shared_ptr<const base::LargeString>* kept_text) {
  if (texts == nullptr) return sqlite::deserialize_json_record<context::AgentCheckpoint>(text);
  if (const auto kept = texts->checkpoints.find(checkpoint_key(run_id, checkpoint_id), text);
      kept && kept->reads_as_written) {
    if (kept_text != nullptr) *kept_text = kept->text;
    return kept->checkpoint;
  }
  return deserialize_record_with_history<context::AgentCheckpoint>(&texts->decoded, text);
}

std::optional<context::AgentCheckpoint> kept_checkpoint(const KeptRecordTexts& texts, std::string_view run_id,
                                                        std::string_view checkpoint_id, const base::LargeString& text) {
  const auto kept = texts.checkpoints.find(checkpoint_key(run_id, checkpoint_id));
  if (!kept || kept->text.get() != &text || !kept->reads_as_written) return std::nullopt;
  return kept->checkpoint;
}

}  // namespace quorvantis::storage::checkpoint_texts
