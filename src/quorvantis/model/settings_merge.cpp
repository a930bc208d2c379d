#include "quorvantis/model/settings_merge.hpp"

#include "quorvantis/base/ascii.hpp"

#include <algorithm>
#include <cstdint>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/sha256.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/model/http_config.hpp"

namespace quorvantis::model {

using base::Json;

namespace {

constexpr std::string_view kCacheKeyPrefix = "qv_";
constexpr std::string_view kRoutingIdPrefix = "qv_";
constexpr std::size_t kMaxKeyBytes = 64;
constexpr std::size_t kRoutingDigestDigits = 61;

// Inserts every overlay member over the base's, top level only.
Json overlay_object(const Json& base, const Json& overlay) {
  if (overlay.empty()) return base;
  if (!overlay.is_object() || !base.is_object()) return overlay;
  Json merged = base;
  for (const auto& [key, value] : overlay.items()) merged[key] = value;
  return merged;
}

// How a later settings layer is laid over an earlier one, by field type; every field of the
// records' field lists goes through one of these, so a new field cannot be left out.
const auto kOverlayRules = base::Overloaded{
    // A set value wins.
    []<class T>(const std::optional<T>& under, const std::optional<T>& over) { return over ? over : under; },
    // A list with an element replaces the base's; lists are never concatenated.
    [](const std::vector<std::string>& under, const std::vector<std::string>& over) {
      return overlay_vec(under, over);
    },
    // Headers replace those of the same name in any letter case.
    [](const HeaderMap& under, const HeaderMap& over) { return overlay_headers_case_insensitive(under, over); },
    // Entries replace those of the same key.
    [](const std::map<std::string, std::int32_t>& under, const std::map<std::string, std::int32_t>& over) {
      auto merged = under;
      for (const auto& [key, value] : over) merged.insert_or_assign(key, value);
      return merged;
    },
    [](const Json& under, const Json& over) { return overlay_object(under, over); },
    [](const ProviderSettings& under, const ProviderSettings& over) { return under.merge(over); },
};

// Per-provider blocks: absent stays absent, one block is copied, two merge field by field.
const auto kBlockRules = base::Overloaded{
    []<class Block>(const std::optional<Block>& under, const std::optional<Block>& over) {
      if (under && over) return std::optional<Block>(base::overlay_fields(*under, *over, kOverlayRules));
      return over ? over : under;
    },
};


bool is_ascii_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

ModelSettings ModelSettings::merge(const ModelSettings& overlay) const {
  return base::overlay_fields(*this, overlay, kOverlayRules);
}

bool ProviderSettings::is_empty() const {
  return !openai_chat && !openai_responses && !anthropic && !google && !bedrock && !codex &&
         !gateway;
}

ProviderSettings ProviderSettings::merge(const ProviderSettings& overlay) const {
  return base::overlay_fields(*this, overlay, kBlockRules);
}

std::vector<std::string> overlay_vec(const std::vector<std::string>& base,
                                     const std::vector<std::string>& overlay) {
  return overlay.empty() ? base : overlay;
}

HeaderMap overlay_headers_case_insensitive(const HeaderMap& base, const HeaderMap& overlay) {
  HeaderMap merged = base;
  extend_headers_case_insensitive(merged, overlay);
  return merged;
}

std::optional<std::string> format_openai_prompt_cache_key(std::string_view value) {
  const std::string_view trimmed = base::trim_white_space(value);
  if (trimmed.empty()) return std::nullopt;
  std::string key(kCacheKeyPrefix);
  for (std::size_t pos = 0; pos < trimmed.size() && key.size() < kMaxKeyBytes;) {
    const unsigned char c = trimmed[pos];
    const bool kept = is_ascii_alnum(c) || c == '-' || c == '.' || c == '_';
    key.push_back(kept ? static_cast<char>(c) : '_');
    // One '_' per character; a stray invalid byte counts as one.
    pos += std::max<std::size_t>(base::utf8_sequence_length(trimmed, pos), 1);
  }
  return key;
}

std::string normalized_openai_model_name(std::string_view name) {
  std::string lowered(base::trim_white_space(name));
  std::transform(lowered.begin(), lowered.end(), lowered.begin(), base::ascii_lower);
  std::string_view rest = lowered;
  if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    rest.remove_prefix(colon + 1);
  }
  if (const auto slash = rest.rfind('/'); slash != std::string_view::npos) {
    rest.remove_prefix(slash + 1);
  }
  return std::string(rest);
}

std::string canonical_codex_routing_id(std::string_view value) {
  if (value.empty()) return {};
  const bool plain =
      value.size() <= kMaxKeyBytes && std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_';
      });
  if (plain) return std::string(value);
  return std::string(kRoutingIdPrefix) + base::sha256_hex(value).substr(0, kRoutingDigestDigits);
}

}  // namespace quorvantis::model
