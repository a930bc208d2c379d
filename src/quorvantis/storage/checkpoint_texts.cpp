#include "quorvantis/storage/checkpoint_texts.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

#include "quorvantis/base/fields.hpp"

namespace quorvantis::storage::checkpoint_texts {

namespace {

// A few runs' checkpoints at once: a run writes a dozen before its evidence commit.
constexpr std::size_t kCheckpoints = 64;

struct Kept {
  context::AgentCheckpoint checkpoint;
  std::shared_ptr<const std::string> text;
};

class KeptTexts {
 public:
  void keep(std::shared_ptr<const Kept> kept) {
    const std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const auto& k) {
      return k->checkpoint.checkpoint_id == kept->checkpoint.checkpoint_id &&
             k->checkpoint.run_id == kept->checkpoint.run_id;
    });
    if (kept_.size() == kCheckpoints) kept_.erase(kept_.begin());
    last_size_ = kept->text->size();
    kept_.push_back(std::move(kept));
  }

  std::shared_ptr<const Kept> find(const context::AgentCheckpoint& offered) {
    const std::lock_guard lock(mutex_);
    const auto found = std::ranges::find_if(kept_, [&](const auto& k) {
      return k->checkpoint.checkpoint_id == offered.checkpoint_id && k->checkpoint.run_id == offered.run_id;
    });
    return found == kept_.end() ? nullptr : *found;
  }

  std::size_t last_size() {
    const std::lock_guard lock(mutex_);
    return last_size_;
  }

 private:
  std::mutex mutex_;
  // Oldest first.
  std::vector<std::shared_ptr<const Kept>> kept_;
  std::size_t last_size_ = 0;
};

KeptTexts& kept_texts() {
  static KeptTexts texts;
  return texts;
}

}  // namespace

void remember(const context::AgentCheckpoint& checkpoint, std::shared_ptr<const std::string> text) {
  kept_texts().keep(std::make_shared<const Kept>(Kept{.checkpoint = checkpoint, .text = std::move(text)}));
}

std::shared_ptr<const std::string> text_of(const context::AgentCheckpoint& offered) {
  const auto kept = kept_texts().find(offered);
  if (!kept) return nullptr;
  // Exactly equal values, zeros told apart by sign, have equal texts. The histories, shared or made
  // of shared messages, are compared message by message, never through their texts.
  const base::SignedZerosApart exactly;
  if (!base::exact_equal(kept->checkpoint, offered)) return nullptr;
  return kept->text;
}

std::size_t last_size() { return kept_texts().last_size(); }

}  // namespace quorvantis::storage::checkpoint_texts
