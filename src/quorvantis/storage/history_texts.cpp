#include "quorvantis/storage/history_texts.hpp"

#include "quorvantis/base/shared_list_texts.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/storage/history_decoding.hpp"

namespace quorvantis::storage {

namespace {

using Texts = base::SharedListTexts<model::ModelMessage>;
using Active = base::SharedListWriter<model::ModelMessage>;

// A few conversations at once: sessions on one process interleave their runs.
constexpr std::size_t kConversations = 8;

Texts& history_texts() {
  static Texts texts(kConversations, &history_decoding::remember_written);
  return texts;
}

}  // namespace

HistoryTextScope::HistoryTextScope() : previous_(Active::active) { Active::active = &history_texts(); }

HistoryTextScope::~HistoryTextScope() { Active::active = static_cast<Active*>(previous_); }

}  // namespace quorvantis::storage
