#pragma once
// What one store keeps of the rows it wrote and read lately, so a durable run does not write, read,
// hash or decode again what did not change: the checkpoint, run and session texts it wrote, the
// messages of the history texts it read, the texts of the histories it wrote. All of it stays
// within one budget in bytes, shared out among its parts, is made with the store's storage and
// goes with the storage's last handle: nothing of it is process-wide.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/base/shared_list_texts.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/session_record.hpp"
#include "quorvantis/storage/kept/history_decoding.hpp"
#include "quorvantis/storage/kept/kept_texts.hpp"
#include "quorvantis/storage/sqlite/json_spans.hpp"

namespace quorvantis::storage {

// A long conversation of small messages fits whole, with the dozen checkpoints of its run (200 turns
// of four messages: 1.4 MB a checkpoint); a history of large tool results passes it, and its texts
// are then written and read as any other's.
inline constexpr std::size_t kKeptTextBudget = std::size_t{32} << 20;

// A checkpoint's text, kept with the checkpoint it was written from: a run's evidence commit offers
// the run's checkpoints again, and one exactly equal to the checkpoint a text came from has that
// text, so its whole history is not written a second time.
struct KeptCheckpointText {
  std::string key;  // the run id, a NUL, the checkpoint id
  SharedText text;
  context::AgentCheckpoint checkpoint;
  // Whether the text reads back as the checkpoint itself, not only as a value written as the same
  // text again (invalid UTF-8 and NaN are not).
  bool reads_as_written = false;
};

// Each checkpoint of a run reads its run row back and writes it again: the record a kept text was
// written from stands for the text's decoding.
struct KeptRunText {
  std::string key;  // the session id, a NUL, the run id
  SharedText text;
  session::RunRecord run;
};

// The payload members of a session envelope text, and where the payload's closing brace stands.
struct SessionTextMembers {
  std::vector<sqlite::JsonMemberSpan> members;
  std::size_t payload_end = 0;
};

// A session text with the members of its payload located, so an update may carry a kept row's bulky
// members over as they stand, without reading them again.
struct KeptSessionText {
  std::string key;  // the session id
  SharedText text;
  SessionTextMembers located;  // spans of `text`
  // What the text without its state and metadata reads back as (a default state, no metadata), when
  // the text was written from it and reads back as written: an update then decodes none of the text.
  std::optional<session::SessionRecord> rest;
};

class KeptRecordTexts {
 public:
  explicit KeptRecordTexts(std::size_t budget = kKeptTextBudget);
  KeptRecordTexts(const KeptRecordTexts&) = delete;
  KeptRecordTexts& operator=(const KeptRecordTexts&) = delete;

  KeptTexts<KeptCheckpointText> checkpoints;
  KeptTexts<KeptRunText> runs;
  KeptTexts<KeptSessionText> sessions;
  history_decoding::DecodedHistories decoded;
  // Learns of each message written anew, for `decoded`.
  base::SharedListTexts<model::ModelMessage> histories;

  // The bytes kept, all parts together.
  std::size_t bytes() const;
};

}  // namespace quorvantis::storage
