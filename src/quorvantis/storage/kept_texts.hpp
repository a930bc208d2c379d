#pragma once
// Record texts a store wrote lately, one a key, within a budget in bytes. A row found byte for byte
// as kept is a text the store's writer made and said reads back as written, so what was kept with
// it stands for its decoding; any other text (another connection's, an older program's, a hand
// edit) is decoded as ever. Keep only texts whose writer said they read back as written.

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvantis::storage {

// `Entry` has `std::string key` and `std::shared_ptr<const std::string> text`. An entry counts its
// text's bytes: what is kept beside the text is shared with its writer or about as large.
template <class Entry>
class KeptTexts {
 public:
  explicit KeptTexts(std::size_t budget) : budget_(budget) {}

  // Takes the place of what was kept for the same key; the oldest go while the rest would pass the
  // budget. A text larger than the whole budget is not kept.
  void keep(std::shared_ptr<const Entry> kept) {
    const std::lock_guard lock(mutex_);
    last_size_ = kept->text->size();
    std::erase_if(kept_, [&](const auto& k) {
      if (k->key != kept->key) return false;
      bytes_ -= k->text->size();
      return true;
    });
    const auto size = kept->text->size();
    if (size > budget_) return;
    std::size_t dropped = 0;
    while (bytes_ + size > budget_) bytes_ -= kept_[dropped++]->text->size();
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(dropped));
    bytes_ += size;
    kept_.push_back(std::move(kept));
  }

  // The entry kept for `key`.
  std::shared_ptr<const Entry> find(std::string_view key) const {
    const std::lock_guard lock(mutex_);
    for (const auto& kept : kept_) {
      if (kept->key == key) return kept;
    }
    return nullptr;
  }

  // The entry kept for `key` when `row` is its text exactly.
  std::shared_ptr<const Entry> find(std::string_view key, std::string_view row) const {
    auto found = find(key);
    if (!found || *found->text != row) return nullptr;
    return found;
  }

  // The newest entry whose text is `row` exactly and that `usable` accepts.
  template <class P>
  std::shared_ptr<const Entry> find_text(std::string_view row, P usable) const {
    const std::lock_guard lock(mutex_);
    for (auto k = kept_.rbegin(); k != kept_.rend(); ++k) {
      const auto& text = *(*k)->text;
      if (text.size() == row.size() && std::memcmp(text.data(), row.data(), row.size()) == 0 && usable(**k)) return *k;
    }
    return nullptr;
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
  const std::size_t budget_;
  mutable std::mutex mutex_;
  // Oldest first.
  std::vector<std::shared_ptr<const Entry>> kept_;
  std::size_t bytes_ = 0;
  std::size_t last_size_ = 0;
};

}  // namespace quorvantis::storage
