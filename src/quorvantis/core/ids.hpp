#pragma once
// Typed identifiers: each wraps one text and compares as its text (byte-wise), so identifiers
// serve as ordered map keys. Fresh values are a prefix and a random version-4 UUID, drawn only by
// `generate()`: a default-constructed identifier is empty (or "main" for an agent), so records
// that are read or defaulted pay nothing for randomness they would overwrite.

#include <fmt/format.h>

#include <compare>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::core {

// The prefix followed by a hyphenated lower-case version-4 UUID.
std::string fresh_text(std::string_view prefix);

// `Tag` gives the prefix of fresh values (`kPrefix`, empty when there are none) and, optionally,
// the value of a default-constructed identifier (`kDefault`; empty otherwise).
template <class Tag>
class Identifier {
 public:
  Identifier() {
    if constexpr (requires { Tag::kDefault; }) value_ = Tag::kDefault;
  }
  explicit Identifier(std::string value) : value_(std::move(value)) {}

  // A fresh identifier: the prefix followed by a random UUID.
  static Identifier generate()
    requires(!Tag::kPrefix.empty())
  {
    return Identifier(fresh_text(Tag::kPrefix));
  }

  const std::string& str() const { return value_; }
  std::string_view view() const { return value_; }
  std::string into_string() && { return std::move(value_); }

  friend bool operator==(const Identifier&, const Identifier&) = default;
  friend std::strong_ordering operator<=>(const Identifier& a, const Identifier& b) {
    return a.value_.compare(b.value_) <=> 0;
  }

 private:
  std::string value_;
};

struct SessionIdTag {
  static constexpr std::string_view kPrefix = "session_";
};
struct RunIdTag {
  static constexpr std::string_view kPrefix = "run_";
};
struct ConversationIdTag {
  static constexpr std::string_view kPrefix = "conv_";
};
struct CheckpointIdTag {
  static constexpr std::string_view kPrefix = "ckpt_";
};
struct SubagentAttemptIdTag {
  static constexpr std::string_view kPrefix = "subattempt_";
};
struct TaskIdTag {
  static constexpr std::string_view kPrefix = "task_";
};
struct AgentIdTag {
  static constexpr std::string_view kPrefix = "";
  static constexpr std::string_view kDefault = "main";
};

using SessionId = Identifier<SessionIdTag>;
using RunId = Identifier<RunIdTag>;
using ConversationId = Identifier<ConversationIdTag>;
using CheckpointId = Identifier<CheckpointIdTag>;
using SubagentAttemptId = Identifier<SubagentAttemptIdTag>;
using TaskId = Identifier<TaskIdTag>;
using AgentId = Identifier<AgentIdTag>;

}  // namespace quorvantis::core

// In JSON an identifier is a plain string; any string is accepted.
template <class Tag>
struct quorvantis::base::Codec<quorvantis::core::Identifier<Tag>> {
  static void write(Writer& w, const quorvantis::core::Identifier<Tag>& id) { w.value(id.view()); }
  static Decoded<quorvantis::core::Identifier<Tag>> read(const Json& json) {
    if (!json.is_string()) return std::unexpected(decode_error::invalid_type(json, "a string"));
    return quorvantis::core::Identifier<Tag>(json.get_ref<const std::string&>());
  }
};

template <class Tag>
struct std::hash<quorvantis::core::Identifier<Tag>> {
  std::size_t operator()(const quorvantis::core::Identifier<Tag>& id) const noexcept {
    return std::hash<std::string_view>{}(id.view());
  }
};

template <class Tag>
struct fmt::formatter<quorvantis::core::Identifier<Tag>> : fmt::formatter<std::string_view> {
  auto format(const quorvantis::core::Identifier<Tag>& id, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(id.view(), ctx);
  }
};
