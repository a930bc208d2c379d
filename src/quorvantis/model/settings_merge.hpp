#pragma once
// Helpers of the settings merge, and keys derived from settings when requests are built.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/model/settings.hpp"

namespace quorvantis::model {

// The overlay's list when it has an element, else the base's; never concatenated.
std::vector<std::string> overlay_vec(const std::vector<std::string>& base,
                                     const std::vector<std::string>& overlay);

// The base headers with each overlay header (in key order) replacing every base header of the
// same name in any ASCII letter case; the overlay's spelling is kept.
HeaderMap overlay_headers_case_insensitive(const HeaderMap& base, const HeaderMap& overlay);

// "qv_" and the trimmed value with every character outside [A-Za-z0-9._-] as one "_", cut at 64
// bytes; none for blank text.
std::optional<std::string> format_openai_prompt_cache_key(std::string_view value);

// Lower-cased, trimmed, without a provider prefix ("...:") or a path (".../").
std::string normalized_openai_model_name(std::string_view name);

// The OAuth Codex backend's routing id of a session or conversation id: the id itself when it is
// at most 64 bytes of [A-Za-z0-9._:-], else "qv_" and 61 hex digits of its SHA-256.
std::string canonical_codex_routing_id(std::string_view value);

}  // namespace quorvantis::model
