#pragma once
// The texts of the elements of shared lists written before, kept for a writer that writes the same
// long lists again and again (a conversation's history in each of its checkpoints): an element is
// written once and its text copied in afterwards. An element's text is reused only for the very
// element it was written from, or for one exactly equal to it: a list keeps the elements below its
// length unchanged while anyone else holds them, and the kept texts hold their list. A list in other
// storage (one that outgrew its own, or one built afresh of the same elements) takes the texts of
// a kept list whose first elements are exactly its own; shared elements compare by identity.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/shared_list.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::base {

template <class T>
class SharedListTexts final : public SharedListWriter<T> {
 public:
  // Keeps the texts of the `lists` lists written last, within `bytes` of texts (a list whose texts
  // pass it alone is kept alone, until the next list comes: its writer writes it again, a little
  // longer, at its next step). Set as the thread's
  // `SharedListWriter<T>::active` while writing.
  // `written`, when given, learns of each element written anew and its text.
  explicit SharedListTexts(std::size_t lists, std::function<void(const T&, std::string_view)> written = {},
                           std::size_t bytes = std::numeric_limits<std::size_t>::max())
      : capacity_(std::max<std::size_t>(lists, 1)), budget_(bytes), written_(std::move(written)) {}

  // The bytes of the texts kept.
  std::size_t bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }

  // The same text the plain array writer writes.
  void write(Writer& w, const SharedList<T>& list) override {
    const auto elements = list.get();
    if (elements.empty() || !w.writes_text()) {
      write_array<T>(w, elements);
      return;
    }
    Kept kept = find(elements);
    w.begin_array();
    bool keeping = true;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i < kept.texts.size()) {
        w.written_value(kept.texts[i]);
        continue;
      }
      if (keeping) {
        Writer element;
        Codec<T>::write(element, elements[i]);
        // A text that reads back as another value is not kept: the writer must learn of it.
        if (!element.failure() && !element.inexact()) {
          if (written_) written_(elements[i], element.text());
          kept.texts.push_back(element.take());
          w.written_value(kept.texts.back());
          continue;
        }
        keeping = false;
      }
      // As the plain writer, so a failure reads the same.
      Codec<T>::write(w, elements[i]);
    }
    w.end_array();
    if (kept.texts.size() > kept.list.size()) {
      kept.list = list;
      keep(std::move(kept));
    }
  }

 private:
  struct Kept {
    // Holds the elements the texts were written from; texts past its length are not kept.
    SharedList<T> list;
    SharedList<std::string> texts;
    // Of the texts.
    std::size_t bytes = 0;
  };

  // The texts kept for `elements`, no longer than the list that holds them: those of their own
  // storage, found, become the last to be let go. Else those of the kept list whose first elements
  // are exactly `elements`' own the furthest; they hold no list, so the list written is kept with them.
  Kept find(std::span<const T> elements) {
    std::vector<Kept> others;
    {
      const std::lock_guard lock(mutex_);
      const auto found =
          std::ranges::find_if(kept_, [&](const Kept& k) { return k.list.data() == elements.data(); });
      if (found != kept_.end()) {
        std::rotate(found, found + 1, kept_.end());
        return kept_.back();
      }
      others.assign(kept_.rbegin(), kept_.rend());
    }
    // Compared outside the lock: the copies hold the kept elements, which no one changes meanwhile.
    // Exactly equal values, zeros told apart by sign, have equal texts.
    const SignedZerosApart exactly;
    Kept* best = nullptr;
    std::size_t longest = 0;
    // Newest first: a conversation's newest list is most often its longest.
    for (Kept& other : others) {
      const std::size_t usable = std::min({other.texts.size(), other.list.size(), elements.size()});
      if (usable <= longest) continue;
      std::size_t same = 0;
      while (same < usable && exact_equal(other.list[same], elements[same])) ++same;
      if (same > longest) {
        best = &other;
        longest = same;
      }
    }
    if (!best) return {};
    if (longest < best->texts.size()) {
      best->texts = SharedList<std::string>(std::vector<std::string>(
          best->texts.begin(), best->texts.begin() + static_cast<std::ptrdiff_t>(longest)));
    }
    return {.list = {}, .texts = std::move(best->texts)};
  }

  // The oldest go while the new texts would pass the budget or the count.
  void keep(Kept kept) {
    kept.bytes = 0;
    for (const auto& text : kept.texts) kept.bytes += text.size();
    const std::lock_guard lock(mutex_);
    const T* data = kept.list.data();
    const auto same = std::ranges::find_if(kept_, [&](const Kept& k) { return k.list.data() == data; });
    if (same != kept_.end()) {
      // A longer one kept meanwhile stays.
      if (same->texts.size() >= kept.texts.size()) return;
      bytes_ -= same->bytes;
      kept_.erase(same);
    }
    std::size_t dropped = 0;
    while (dropped < kept_.size() && (kept_.size() - dropped == capacity_ || bytes_ + kept.bytes > budget_)) {
      bytes_ -= kept_[dropped++].bytes;
    }
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(dropped));
    bytes_ += kept.bytes;
    kept_.push_back(std::move(kept));
  }

  const std::size_t capacity_;
  const std::size_t budget_;
  const std::function<void(const T&, std::string_view)> written_;
  mutable std::mutex mutex_;
  // Oldest first.
  std::vector<Kept> kept_;
  std::size_t bytes_ = 0;
};

}  // namespace quorvantis::base
