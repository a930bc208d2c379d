#pragma once
// Names of custom agent events. Publishers spell them freely ("Compaction.Completed",
// "app-steering-ack"), so names compare after normalization and also as an "_"-separated suffix.

#include <span>
#include <string>
#include <string_view>

namespace quorvantis::stream {

// ASCII letters lower-cased, "-" and "." replaced by "_".
std::string normalize_event_kind(std::string_view kind);

// Equal to one of `names`, or ending with "_" and one of them.
bool custom_event_kind_matches(std::string_view normalized_kind, std::span<const std::string_view> names);

}  // namespace quorvantis::stream
