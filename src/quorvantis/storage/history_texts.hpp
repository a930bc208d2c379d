#pragma once
// While a store operation runs, the conversation histories it writes keep their messages' texts:
// each checkpoint of a run, its evidence and the session record all hold the whole history, and a
// message written once is copied into the next of them rather than written again.

namespace quorvantis::storage {

class HistoryTextScope {
 public:
  HistoryTextScope();
  ~HistoryTextScope();
  HistoryTextScope(const HistoryTextScope&) = delete;
  HistoryTextScope& operator=(const HistoryTextScope&) = delete;

 private:
  void* previous_;
};

}  // namespace quorvantis::storage
