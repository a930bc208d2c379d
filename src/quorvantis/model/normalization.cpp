#include "quorvantis/model/normalization.hpp"

#include <algorithm>
#include <cassert>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/model/instructions.hpp"

namespace quorvantis::model::normalization {

namespace {

constexpr std::string_view kSystemTagOpen = "<system>";
constexpr std::string_view kSystemTagClose = "</system>";

// The output list, built only once it departs from the input: until then it is the input's prefix.
class LazyOutput {
 public:
  explicit LazyOutput(const std::vector<ModelMessage>& input) : input_(input) {}

  void keep(std::size_t index) {
    if (materialized_) {
      out_.push_back(input_[index]);
    } else {
      assert(index == kept_);
      ++kept_;
    }
  }
  void push(ModelMessage message) {
    materialize();
    out_.push_back(std::move(message));
  }
  void drop() { materialize(); }
  void push_front(ModelMessage message) {
    materialize();
    out_.insert(out_.begin(), std::move(message));
    compare_from_ = 0;
  }
  bool empty() const { return materialized_ ? out_.empty() : kept_ == 0; }
  const ModelMessage& back() const { return materialized_ ? out_.back() : input_[kept_ - 1]; }
  ModelMessage& back_mut() {
    materialize();
    return out_.back();
  }

  // Nothing when the output equals the input. A rebuilt message can still equal its original (a
  // request that only held already-lifted system text, say), so equal lengths are compared from
  // where the output first departed.
  std::optional<std::vector<ModelMessage>> finish() && {
    if (!materialized_) {
      if (kept_ == input_.size()) return std::nullopt;
      materialize();
    } else if (out_.size() == input_.size() &&
               std::equal(out_.begin() + static_cast<std::ptrdiff_t>(compare_from_), out_.end(),
                          input_.begin() + static_cast<std::ptrdiff_t>(compare_from_),
                          [](const ModelMessage& a, const ModelMessage& b) { return base::exact_equal(a, b); })) {
      return std::nullopt;
    }
    return std::move(out_);
  }

 private:
  void materialize() {
    if (materialized_) return;
    out_.reserve(input_.size() + 1);
    out_.assign(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(kept_));
    compare_from_ = kept_;
    materialized_ = true;
  }

  const std::vector<ModelMessage>& input_;
  std::vector<ModelMessage> out_;
  std::size_t kept_ = 0;
  std::size_t compare_from_ = 0;
  bool materialized_ = false;
};

bool has_instruction_parts(const ModelRequest& request) {
  for (const auto& part : request.parts) {
    if (std::holds_alternative<InstructionPart>(part)) return true;
  }
  return false;
}

bool has_system_parts(const ModelRequest& request) {
  for (const auto& part : request.parts) {
    if (std::holds_alternative<SystemPromptPart>(part) || std::holds_alternative<InstructionPart>(part)) {
      return true;
    }
  }
  return false;
}

bool non_blank(const std::optional<std::string>& text) { return text && !instructions::is_blank(*text); }

base::JsonObject origin_metadata(std::string_view origin) {
  return base::JsonObject{{std::string(kInstructionOriginKey), origin}};
}

ModelRequestPart wrapped_user_prompt(std::string_view text, base::JsonObject metadata) {
  std::string wrapped;
  wrapped.reserve(kSystemTagOpen.size() + text.size() + kSystemTagClose.size());
  wrapped.append(kSystemTagOpen).append(text).append(kSystemTagClose);
  UserPromptPart user;
  user.content.push_back(TextContent{.text = std::move(wrapped)});
  user.metadata = std::move(metadata);
  return user;
}

void merge_into(ModelRequest& earlier, ModelRequest later) {
  for (auto& part : later.parts.mutate()) earlier.parts.push_back(std::move(part));
  for (auto& [key, value] : later.metadata) earlier.metadata.insert_or_assign(key, std::move(value));
  bool first = non_blank(earlier.instructions);
  bool second = non_blank(later.instructions);
  if (first && second) {
    earlier.instructions->append("\n\n").append(*later.instructions);
  } else if (second) {
    earlier.instructions = std::move(later.instructions);
  } else if (!first) {
    earlier.instructions.reset();
  }
}

std::optional<std::vector<ModelMessage>> merge_adjacent_same_role(const std::vector<ModelMessage>& messages) {
  auto current = instructions::current_instruction_request_index(messages);
  LazyOutput out(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* request = std::get_if<ModelRequest>(&messages[i]);
    if (!request) {
      out.keep(i);
      continue;
    }
    bool strip = i != current && (request->instructions.has_value() || has_instruction_parts(*request));
    bool merge = !out.empty() && std::holds_alternative<ModelRequest>(out.back());
    if (!strip && !merge) {
      out.keep(i);
      continue;
    }
    ModelRequest copy = *request;
    if (strip) {
      copy.instructions.reset();
      erase_if(copy.parts, [](const ModelRequestPart& part) { return std::holds_alternative<InstructionPart>(part); });
    }
    if (merge) {
      merge_into(std::get<ModelRequest>(out.back_mut()), std::move(copy));
    } else {
      out.push(std::move(copy));
    }
  }
  return std::move(out).finish();
}

std::optional<std::vector<ModelMessage>> lift_system(const std::vector<ModelMessage>& messages) {
  auto current = instructions::current_instruction_request_index(messages);
  LazyOutput out(messages);
  std::vector<ModelRequestPart> lifted;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* request = std::get_if<ModelRequest>(&messages[i]);
    if (!request || (!request->instructions && !has_system_parts(*request) && !request->parts.empty())) {
      out.keep(i);
      continue;
    }
    ModelRequest copy = *request;
    std::vector<ModelRequestPart> parts = std::move(copy.parts.mutate());
    copy.parts.clear();
    bool is_current = i == current;
    if (is_current && non_blank(copy.instructions)) {
      lifted.push_back(SystemPromptPart{.text = std::move(*copy.instructions),
                                        .metadata = origin_metadata(kOriginRequestInstructions)});
    }
    copy.instructions.reset();
    for (auto& part : parts) {
      if (std::holds_alternative<SystemPromptPart>(part)) {
        lifted.push_back(std::move(part));
      } else if (std::holds_alternative<InstructionPart>(part)) {
        if (is_current) lifted.push_back(std::move(part));
      } else {
        copy.parts.push_back(std::move(part));
      }
    }
    if (copy.parts.empty()) {
      out.drop();
    } else {
      out.push(std::move(copy));
    }
  }
  if (!lifted.empty()) {
    ModelRequest leading;
    leading.parts = std::move(lifted);
    leading.metadata = origin_metadata(kOriginLiftedSystem);
    out.push_front(std::move(leading));
  }
  return std::move(out).finish();
}

std::optional<std::vector<ModelMessage>> wrap_inline_system(const std::vector<ModelMessage>& messages) {
  auto current = instructions::current_instruction_request_index(messages);
  LazyOutput out(messages);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto* request = std::get_if<ModelRequest>(&messages[i]);
    bool is_current = i == current;
    if (!request || (!(is_current && request->instructions) && !has_system_parts(*request))) {
      out.keep(i);
      continue;
    }
    ModelRequest copy = *request;
    std::vector<ModelRequestPart> parts = std::move(copy.parts.mutate());
    copy.parts.clear();
    copy.parts.reserve(parts.size() + 1);
    if (is_current && copy.instructions) {
      copy.parts.push_back(wrapped_user_prompt(*copy.instructions, {}));
      copy.instructions.reset();
    }
    for (auto& part : parts) {
      if (auto* system = std::get_if<SystemPromptPart>(&part)) {
        copy.parts.push_back(wrapped_user_prompt(system->text, std::move(system->metadata)));
      } else if (auto* instruction = std::get_if<InstructionPart>(&part)) {
        if (is_current) copy.parts.push_back(wrapped_user_prompt(instruction->text, std::move(instruction->metadata)));
      } else {
        copy.parts.push_back(std::move(part));
      }
    }
    out.push(std::move(copy));
  }
  return std::move(out).finish();
}

}  // namespace

std::optional<std::vector<ModelMessage>> prepare_messages_if_changed(const std::vector<ModelMessage>& messages,
                                                                      MessageNormalization normalization) {
  switch (normalization) {
    case MessageNormalization::preserve_items:
      return std::nullopt;
    case MessageNormalization::merge_adjacent_same_role:
      return merge_adjacent_same_role(messages);
    case MessageNormalization::system_field:
    case MessageNormalization::system_instruction:
      return lift_system(messages);
    case MessageNormalization::wrap_inline_system:
      return wrap_inline_system(messages);
  }
  return std::nullopt;
}

std::vector<ModelMessage> prepare_messages(const std::vector<ModelMessage>& messages,
                                           MessageNormalization normalization) {
  auto changed = prepare_messages_if_changed(messages, normalization);
  return changed ? std::move(*changed) : messages;
}

}  // namespace quorvantis::model::normalization
