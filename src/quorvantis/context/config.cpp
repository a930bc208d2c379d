#include "quorvantis/context/config.hpp"

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::context {

void ModelConfig::merge_from(const ModelConfig& other) {
  const std::optional<std::uint64_t> window = other.context_window ? other.context_window
                                                                   : context_window;
  std::optional<std::string> prompt = other.stream_resume_prompt ? other.stream_resume_prompt
                                                                 : std::move(stream_resume_prompt);
  std::set<ModelCapability> kept =
      other.capabilities.empty() ? std::move(capabilities) : other.capabilities;
  *this = other;
  context_window = window;
  stream_resume_prompt = std::move(prompt);
  capabilities = std::move(kept);
}

bool ToolConfig::is_default() const {
  ToolConfig plain = *this;
  plain.relaxed_pattern_registry.clear();
  return plain == ToolConfig{};
}

void ToolConfig::register_view_relaxed_text_patterns(std::string_view owner,
                                                     const std::vector<std::string>& patterns) {
  std::vector<std::string> kept;
  for (const auto& pattern : patterns) {
    std::string_view trimmed = base::trim_white_space(pattern);
    if (!trimmed.empty()) kept.emplace_back(trimmed);
  }
  if (kept.empty()) {
    unregister_view_relaxed_text_patterns(owner);
    return;
  }
  relaxed_pattern_registry.insert_or_assign(std::string(owner), std::move(kept));
}

void ToolConfig::unregister_view_relaxed_text_patterns(std::string_view owner) {
  if (auto found = relaxed_pattern_registry.find(owner); found != relaxed_pattern_registry.end()) {
    relaxed_pattern_registry.erase(found);
  }
}

std::vector<std::string_view> ToolConfig::effective_view_relaxed_text_patterns() const {
  std::vector<std::string_view> patterns(view_relaxed_text_patterns.begin(),
                                         view_relaxed_text_patterns.end());
  for (const auto& [owner, owned] : relaxed_pattern_registry) {
    patterns.insert(patterns.end(), owned.begin(), owned.end());
  }
  return patterns;
}

}  // namespace quorvantis::context

QUORVANTIS_DEFINE_RECORD(quorvantis::context::PerThousandRatio);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::ModelConfig);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::ToolConfig);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::ShellReviewConfig);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::SecurityConfig);
