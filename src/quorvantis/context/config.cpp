#include "quorvantis/context/config.hpp"

#include <algorithm>
#include <array>

#include "quorvantis/context/trim.hpp"

namespace quorvantis::context {

namespace {

constexpr std::string_view kProactiveThresholdKey = "proactive_context_management_threshold";
constexpr std::array<std::string_view, 6> kServiceKeys = {
    "google_search_api_key", "tavily_api_key",   "brave_search_api_key",
    "pixabay_api_key",       "rapidapi_api_key", "firecrawl_api_key",
};

// Writes one described field with the record writer's rules: absent optionals and, where the
// field says so, empty collections are left out.
template <class T, class F>
void write_member(base::Writer& w, const T& record, const F& f) {
  const auto& member = record.*(f.member);
  if constexpr (base::detail::IsOptional<typename F::member_type>::value) {
    if (!member) return;
    w.key(f.key);
    w.write(*member);
  } else {
    if constexpr ((F::flags & base::kFieldSkipIfEmpty) != 0) {
      if (member.empty()) return;
    }
    w.key(f.key);
    w.write(member);
  }
}

}  // namespace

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
    std::string_view trimmed = trim_unicode(pattern);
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

namespace quorvantis::base {

using context::ModelConfig;
using context::ToolConfig;

void Codec<ModelConfig>::write(Writer& w, const ModelConfig& v) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (f.key == context::kProactiveThresholdKey && !v.proactive_context_management_threshold) {
                w.key(f.key);
                w.null();
              } else {
                context::write_member(w, v, f);
              }
            }(),
            ...);
      },
      ModelConfig::fields());
  w.end_object();
}

Decoded<ModelConfig> Codec<ModelConfig>::read(const Json& json) {
  ModelConfig out;
  if (auto error = read_record_into(json, out)) return std::unexpected(std::move(*error));
  // The field is read as defaulted, so an explicit null kept the default: it means unset.
  const Json* threshold = nullptr;
  if (json.is_object()) {
    auto found = json.find(context::kProactiveThresholdKey);
    if (found != json.end()) threshold = &*found;
  } else if (json.is_array() && json.size() > 1) {
    threshold = &json[1];
  }
  if (threshold != nullptr && threshold->is_null()) out.proactive_context_management_threshold.reset();
  return out;
}

void Codec<ToolConfig>::write(Writer& w, const ToolConfig& v) {
  w.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (std::find(context::kServiceKeys.begin(), context::kServiceKeys.end(), f.key) ==
                  context::kServiceKeys.end()) {
                context::write_member(w, v, f);
              }
            }(),
            ...);
      },
      ToolConfig::fields());
  w.end_object();
}

Decoded<ToolConfig> Codec<ToolConfig>::read(const Json& json) { return read_record<ToolConfig>(json); }

}  // namespace quorvantis::base
