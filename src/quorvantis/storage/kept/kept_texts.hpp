#pragma once
// Record texts a store wrote lately, one a key, within a budget in bytes. A row found byte for byte
// as kept is a text the store's writer made and said reads back as written, so what was kept with
// it stands for its decoding; any other text (another connection's, an older program's, a hand
// edit) is decoded as ever. Keep only texts whose writer said they read back as written.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "quorvantis/base/large_buffer.hpp"

namespace quorvantis::storage {

// A record text as the store wrote it, shared by what keeps it: its large blocks are the engine's
// own (see base/large_buffer.hpp), not the allocator's.
using SharedText = std::shared_ptr<const base::LargeString>;

// `Entry` has `std::string key` and `SharedText text`. An entry counts its
// text's bytes: what is kept beside the text is shared with its writer or about as large. A
// long-lived store keeps thousands of texts, so they are found through an index by key, never by
// walking them all; a row is compared only with the text kept under its own key.
template <class Entry>
class KeptTexts {
 public:
  explicit KeptTexts(std::size_t budget) : budget_(budget) {}

  // Takes the place of what was kept for the same key; the oldest go while the rest would pass the
  // budget. A text larger than the whole budget is kept alone, until the next one comes: the newest
  // text is the one its writer (a run, at its next step) asks for again, and goes with the next.
  void keep(std::shared_ptr<const Entry> kept) {
    const std::lock_guard lock(mutex_);
    const auto size = kept->text->size();
    last_size_ = size;
    if (const auto same = by_key_.find(kept->key); same != by_key_.end()) drop(same->second);
    while (!order_.empty() && bytes_ + size > budget_) drop(order_.begin());
    order_.push_back(Node{std::move(kept)});
    const auto node = std::prev(order_.end());
    by_key_.emplace(node->entry->key, node);
    bytes_ += size;
  }

  // The entry kept for `key`.
  std::shared_ptr<const Entry> find(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    const auto found = by_key_.find(key);
    return found != by_key_.end() ? found->second->entry : nullptr;
  }

  // The entry kept for `key` when `row` is its text exactly.
  std::shared_ptr<const Entry> find(std::string_view key, std::string_view row) const {
    auto found = find(key);
    if (!found || *found->text != row) return nullptr;
    return found;
  }

  // The length of the text offered last, kept or not.
  std::size_t last_size() const {
    const std::lock_guard lock(mutex_);
    return last_size_;
  }

  std::size_t bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Node {
    std::shared_ptr<const Entry> entry;
  };
  using Order = std::list<Node>;  // oldest first

  void drop(typename Order::iterator node) {
    bytes_ -= node->entry->text->size();
    by_key_.erase(std::string_view(node->entry->key));
    order_.erase(node);
  }

  const std::size_t budget_;
  mutable std::mutex mutex_;
  Order order_;
  // The keys are views of the kept entries' own keys.
  std::unordered_map<std::string_view, typename Order::iterator> by_key_;
  std::size_t bytes_ = 0;
  std::size_t last_size_ = 0;
};

}  // namespace quorvantis::storage
