#include "quorvantis/storage/kept/history_texts.hpp"

#include <utility>

#include "quorvantis/model/messages.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"

namespace quorvantis::storage {

namespace {

using Active = base::SharedListWriter<model::ModelMessage>;

}  // namespace

HistoryTextScope::HistoryTextScope(KeptRecordTexts* texts) : previous_(Active::active) {
  Active::active = texts != nullptr ? &texts->histories : nullptr;
}

HistoryTextScope::HistoryTextScope(HistoryTextScope&& other) noexcept
    : previous_(other.previous_), ends_(std::exchange(other.ends_, false)) {}

HistoryTextScope::~HistoryTextScope() {
  if (ends_) Active::active = static_cast<Active*>(previous_);
}

}  // namespace quorvantis::storage
