#include "quorvantis/storage/kept/history_decoding.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/json_text.hpp"
#include "quorvantis/base/large_buffer.hpp"
#include "quorvantis/storage/sqlite/json_spans.hpp"

namespace quorvantis::storage::history_decoding {

namespace {

// Kept well inside the reader's nesting limit, so that a record read whole could not fail on it.
constexpr std::size_t kDepthMargin = 8;

// An element's text with its hash, taken once: looking it up, keeping it and letting it go hash
// no text again (a history's element may be a tool's whole output).
struct HashedText {
  explicit HashedText(std::string_view t) : text(t), hash(std::hash<std::string_view>{}(t)) {}
  HashedText(std::string_view t, std::size_t h) : text(t), hash(h) {}
  std::string_view text;
  std::size_t hash;
};
struct KeptText {
  std::string text;
  std::size_t hash;
};
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(const HashedText& key) const noexcept { return key.hash; }
  std::size_t operator()(const KeptText& key) const noexcept { return key.hash; }
};
struct TextEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return a.hash == b.hash && std::string_view(a.text) == std::string_view(b.text);
  }
};

// An element's message. One kept as written is checked at the first read of its text, which reads
// the text as a message kept from a read would have been: most written messages are never read
// back through here (their records' texts are kept whole), and are never decoded.
struct Decoded {
  enum class Check { Done, Pending, Failed };
  model::ModelMessage message;
  Check check = Check::Done;
};

// What an element kept costs: its text, and its message, about as large.
std::size_t element_bytes(std::string_view element) { return 2 * element.size(); }

}  // namespace

class DecodedHistories::Elements {
 public:
  explicit Elements(std::size_t budget) : budget_(budget) {}

  // The message of an element's text, decoded at most once; none when it does not decode.
  std::optional<model::ModelMessage> decode(std::string_view element) {
    const HashedText key(element);
    const std::lock_guard lock(mutex_);
    const auto found = decoded_.find(key);
    if (found != decoded_.end()) {
      auto& kept = found->second;
      if (kept.check == Decoded::Check::Pending) check(element, kept);
      if (kept.check == Decoded::Check::Failed) return std::nullopt;
      return kept.message;
    }
    auto message = read_message(element);
    if (!message) return std::nullopt;
    keep(key, Decoded{.message = *message});
    return message;
  }

  void remember(const model::ModelMessage& written, std::string_view text) {
    if (element_bytes(text) > budget_) return;
    if (!sqlite::json_value_depth(text)) return;
    const HashedText key(text);
    const std::lock_guard lock(mutex_);
    keep(key, Decoded{.message = written, .check = Decoded::Check::Pending});
  }

  std::size_t bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  // The oldest go while the new one would pass the budget; one larger than it is not kept.
  void keep(const HashedText& element, Decoded decoded) {
    const auto size = element_bytes(element.text);
    if (size > budget_ || decoded_.contains(element)) return;
    while (bytes_ + size > budget_) {
      bytes_ -= element_bytes(order_.front().text);
      decoded_.erase(decoded_.find(order_.front()));
      order_.pop_front();
    }
    const auto at =
        decoded_.emplace(KeptText{.text = std::string(element.text), .hash = element.hash}, std::move(decoded)).first;
    order_.push_back(HashedText(at->first.text, at->first.hash));
    bytes_ += size;
  }

  // Read strictly whatever the record's rule for repeated keys: a text with none reads alike under
  // both rules, and one with some is left to the whole read.
  static std::optional<model::ModelMessage> read_message(std::string_view element) {
    auto json = base::parse_json(element);
    if (!json) return std::nullopt;
    auto message = base::from_json<model::ModelMessage>(*json);
    if (!message) return std::nullopt;
    return std::move(*message);
  }

  // A message kept as written, against what its text reads as: equal, and written alike, the
  // message read is the one written (sharing its parts), else it is the message read; a text that
  // does not read gives none, as one never kept.
  static void check(std::string_view element, Decoded& kept) {
    auto message = read_message(element);
    if (!message) {
      kept.check = Decoded::Check::Failed;
      return;
    }
    const base::SignedZerosApart exactly;
    if (!base::exact_equal(*message, kept.message)) kept.message = std::move(*message);
    kept.check = Decoded::Check::Done;
  }

  const std::size_t budget_;
  mutable std::mutex mutex_;
  std::unordered_map<KeptText, Decoded, TextHash, TextEqual> decoded_;
  // Oldest first: views of the map's keys, which a node-based map never moves.
  std::deque<HashedText> order_;
  std::size_t bytes_ = 0;
};

// The histories read lately, each with its text: the histories of a run's checkpoints, of its
// evidence and of the session each hold the one before and a little more, so a history whose text
// begins with a kept one's shares that list and decodes only the messages after it.
class DecodedHistories::Lists {
 public:
  explicit Lists(std::size_t budget) : budget_(budget) {}

  struct Read {
    model::MessageHistory history;
    std::size_t end = 0;  // after the closing bracket
  };

  // The history whose '[' is at `at` of `text`, standing `depth` containers deep.
  std::optional<Read> read(Elements& elements, std::string_view text, std::size_t at, std::size_t depth) {
    const std::lock_guard lock(mutex_);
    const auto array = text.substr(at);
    Kept* from = nullptr;
    for (auto& kept : kept_) {
      const auto n = kept.text.size();
      if (array.size() <= n || (array[n] != ',' && array[n] != ']')) continue;
      if (from != nullptr && from->text.size() >= n) continue;
      if (std::memcmp(array.data(), kept.text.data(), n) == 0) from = &kept;
    }
    Read read{.history = from != nullptr ? from->list : model::MessageHistory{}, .end = 0};
    std::size_t deepest = from != nullptr ? from->depth : 0;
    std::size_t pos = at + (from != nullptr ? from->text.size() : 1);
    bool first = from == nullptr;
    for (;;) {
      if (pos >= text.size()) return std::nullopt;
      if (text[pos] == ']') break;
      if (!first) {
        if (text[pos] != ',') return std::nullopt;
        ++pos;
      }
      first = false;
      const auto span = sqlite::json_value_span(text, pos);
      if (!span) return std::nullopt;
      deepest = std::max(deepest, span->depth);
      if (depth + deepest + kDepthMargin > base::kJsonDepthLimit) return std::nullopt;
      auto message = elements.decode(text.substr(pos, span->end - pos));
      if (!message) return std::nullopt;
      read.history.push_back(std::move(*message));
      pos = span->end;
    }
    if (depth + deepest + kDepthMargin > base::kJsonDepthLimit) return std::nullopt;
    read.end = pos + 1;
    // Kept from the history it extends, or anew, within the budget.
    const auto through = text.substr(at, pos - at);
    if (from != nullptr) {
      bytes_ -= from->text.size();
      from->text.append(through.substr(from->text.size()));
      from->list = read.history;
      from->depth = deepest;
      bytes_ += from->text.size();
      fit(&*from);
    } else if (!read.history.empty()) {
      kept_.push_back(Kept{.text = base::LargeString(through), .list = read.history, .depth = deepest});
      bytes_ += through.size();
      fit(&kept_.back());
    }
    return read;
  }

  std::size_t bytes() const {
    const std::lock_guard lock(mutex_);
    return bytes_;
  }

 private:
  struct Kept {
    // From the '[' to the last element's end, without the closing bracket: as long as the history,
    // in the engine's own large blocks.
    base::LargeString text;
    model::MessageHistory list;
    std::size_t depth = 0;
  };

  // Lets the oldest others go while the kept texts pass the budget; `newest` stays, alone when it
  // passes it by itself, until a newer one comes: the next record read of the conversation holds
  // its history and a little more.
  void fit(const Kept* newest) {
    for (auto k = kept_.begin(); bytes_ > budget_ && k != kept_.end();) {
      if (&*k == newest) {
        ++k;
        continue;
      }
      bytes_ -= k->text.size();
      k = kept_.erase(k);
    }
  }

  const std::size_t budget_;
  mutable std::mutex mutex_;
  // Oldest first.
  std::list<Kept> kept_;
  std::size_t bytes_ = 0;
};

DecodedHistories::DecodedHistories(std::size_t element_budget, std::size_t list_budget)
    : elements_(std::make_unique<Elements>(element_budget)), lists_(std::make_unique<Lists>(list_budget)) {}

DecodedHistories::~DecodedHistories() = default;

void DecodedHistories::remember_written(const model::ModelMessage& message, std::string_view text) {
  elements_->remember(message, text);
}

std::size_t DecodedHistories::bytes() const { return elements_->bytes() + lists_->bytes(); }

std::optional<CutHistory> DecodedHistories::cut_history(std::string_view text, std::size_t payload_begin,
                                                        std::span<const std::string_view> path) {
  std::size_t at = payload_begin;
  // The envelope and the payload.
  std::size_t depth = 2;
  for (const auto key : path) {
    const auto value = sqlite::find_json_member_value(text, at, key);
    if (!value) return std::nullopt;
    at = *value;
    ++depth;
  }
  if (at >= text.size() || text[at] != '[') return std::nullopt;
  auto read = lists_->read(*elements_, text, at, depth);
  if (!read) return std::nullopt;
  CutHistory cut;
  cut.rest.reserve(text.size() - (read->end - at) + 2);
  cut.rest.append(text.substr(0, at)).append("[]").append(text.substr(read->end));
  // Every object on the way names its key once: checked in the rest, where the history is short.
  std::size_t in_rest = payload_begin;
  for (const auto key : path) {
    const auto members = sqlite::json_object_members(cut.rest, in_rest);
    if (!members) return std::nullopt;
    const sqlite::JsonMemberSpan* found = nullptr;
    for (const auto& member : *members) {
      if (member.key != key) continue;
      if (found != nullptr) return std::nullopt;
      found = &member;
    }
    if (found == nullptr) return std::nullopt;
    in_rest = found->value_begin;
  }
  cut.history = std::move(read->history);
  return cut;
}

}  // namespace quorvantis::storage::history_decoding
