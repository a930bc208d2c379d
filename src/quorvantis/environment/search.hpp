#pragma once
// Line-oriented search of texts already in memory, as the default grep does it.

#include <cstdint>
#include <string_view>
#include <vector>

#include "quorvantis/base/regex.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::environment::search {

// Compiles a pattern for matching one line at a time. A pattern that names a line feed (raw, or as
// \n, \x0a, \x{a}, \012, \o{12}, \cJ, \N{U+A}) could never match within a line and is refused;
// every other rejection carries the engine's own text. Both are InvalidRequest.
EnvironmentResult<base::Regex> compile_line_regex(std::string_view pattern);

// The error of a line the expression engine gave up on (its match or depth limit reached): whether
// the file matches is unknown. InvalidRequest, so that the caller changes the pattern:
// "search for {pattern, quoted} in {path} failed: {the engine's text}".
EnvironmentError search_gave_up(const base::Regex& regex, std::string_view path, std::string_view engine_error);

// Appends the hits of `text` to `matches`. Lines end after each "\n"; a line matches when the
// expression matches the line without that "\n" ("\r" stays part of it). Stops when
// `max_results` hits are held in `matches` (earlier hits count) or this call found
// `max_matches_per_file`; 0 means no limit. A line the engine gives up on ends the search with
// `search_gave_up`.
EnvironmentResult<void> search_text(std::string_view path, std::string_view text, const base::Regex& regex,
                                    std::uint64_t context_lines, std::uint64_t max_matches_per_file,
                                    std::uint64_t max_results, std::vector<FileGrepMatch>& matches);

}  // namespace quorvantis::environment::search
