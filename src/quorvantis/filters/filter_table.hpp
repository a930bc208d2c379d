#pragma once
// The fixed chain of context filters. Every agent carries all eighteen, and each runs after the one
// before it in this table, so their resolved order is the table order wherever the agent's other
// capabilities fall.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "quorvantis/runtime/capabilities/capability.hpp"

namespace quorvantis::filters {

inline constexpr std::array<std::string_view, 18> kFilterNames = {
    "geometry_media",   "reasoning_normalize", "media_split",         "media_compress",
    "media_preflight",  "media_upload",        "tool_args",           "handoff",
    "auto_load_files",  "capability",          "bus_message",         "background_shell",
    "compact",          "cold_start",          "environment_context", "auto_load_files_after_compact",
    "runtime_context",  "system_prompt",
};

inline constexpr std::string_view kFilterCapabilityIdTemplate = "quorvantis.filter.{}";

// The table position of `name`, compared exactly.
std::optional<std::size_t> filter_index(std::string_view name);

// "quorvantis.filter.<name>"; the ids of the table's names are built once and shared.
runtime::CapabilityId filter_capability_id(std::string_view name);

// After the table's previous filter; nothing for the first one and for names outside the table.
runtime::CapabilityOrdering filter_capability_ordering(std::string_view name);

}  // namespace quorvantis::filters
