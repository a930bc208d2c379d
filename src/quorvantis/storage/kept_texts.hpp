#pragma once
// The record texts this program wrote last, one a key for a few keys. A row found byte for byte as
// kept is a text this program's writer made and said reads back as written, so what was kept with
// it stands for its decoding; any other text (another connection's, an older program's, a hand
// edit) is decoded as ever. Keep only texts whose writer said they read back as written.

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quorvantis::storage {

// `Entry` has `std::string key` and `std::shared_ptr<const std::string> text`.
template <class Entry, std::size_t Keys = 16>
class KeptTexts {
 public:
  void keep(std::shared_ptr<const Entry> kept) {
    std::scoped_lock lock(mutex_);
    std::erase_if(kept_, [&](const auto& k) { return k->key == kept->key; });
    if (kept_.size() == Keys) kept_.erase(kept_.begin());
    kept_.push_back(std::move(kept));
  }

  // The entry kept for `key` when `row` is its text exactly.
  std::shared_ptr<const Entry> find(std::string_view key, std::string_view row) {
    std::shared_ptr<const Entry> found;
    {
      std::scoped_lock lock(mutex_);
      for (const auto& kept : kept_) {
        if (kept->key == key) found = kept;
      }
    }
    if (!found || *found->text != row) return nullptr;
    return found;
  }

 private:
  std::mutex mutex_;
  // Oldest first.
  std::vector<std::shared_ptr<const Entry>> kept_;
};

}  // namespace quorvantis::storage
