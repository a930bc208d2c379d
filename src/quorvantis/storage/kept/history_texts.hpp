#pragma once
// While a store holds its connection or prepares rows for it, the conversation histories it writes
// keep their messages' texts in the store's kept texts: each checkpoint of a run, its evidence and
// the session record all hold the whole history, and a message written once is copied into the
// next of them rather than written again.

namespace quorvantis::storage {

class KeptRecordTexts;

// Sets `texts` (none: histories are written plainly) as this thread's writer of histories for its
// lifetime. Scopes end in the reverse order of their beginnings, on the thread that began them.
class HistoryTextScope {
 public:
  explicit HistoryTextScope(KeptRecordTexts* texts);
  ~HistoryTextScope();
  HistoryTextScope(HistoryTextScope&& other) noexcept;
  HistoryTextScope(const HistoryTextScope&) = delete;
  HistoryTextScope& operator=(const HistoryTextScope&) = delete;
  HistoryTextScope& operator=(HistoryTextScope&&) = delete;

 private:
  void* previous_;
  bool ends_ = true;
};

}  // namespace quorvantis::storage
