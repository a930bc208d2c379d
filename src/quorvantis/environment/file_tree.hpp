#pragma once
// The flat file listings of the environment-context block: over the host (a depth-limited read of
// one root, its own ".gitignore" only) and over the keys of an in-memory file map.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/gitignore.hpp"
#include "quorvantis/environment/policy.hpp"

namespace quorvantis::environment::file_tree {

inline constexpr std::string_view kSkippedDirectories[] = {".git", ".venv", "__pycache__", "node_modules"};
inline constexpr std::string_view kShownHiddenDirectory = ".agents";
inline constexpr std::string_view kShownHiddenFile = ".env";
inline constexpr std::uint32_t kDepthLimit = 3;

bool is_skipped_directory(std::string_view name);

// One ".gitignore" text as a matcher (lines split at "\n", one trailing "\r" dropped); the first
// line that cannot be compiled fails the build.
std::expected<gitignore::Gitignore, std::string> build_gitignore(const std::filesystem::path& root,
                                                                 std::string_view text);

// The listing of `root`, or "Directory not found: {root}" when it is no readable directory.
EnvironmentResult<std::string> render_local_file_tree_listing(const std::filesystem::path& root,
                                                              std::string_view logical_root, const FilePolicy& policy,
                                                              std::uint32_t depth_limit);

// The listing of the keys of `files` below `root`; ProviderFailed when a rule of the root's
// ".gitignore" cannot tell whether an entry is ignored.
EnvironmentResult<std::string> render_virtual_file_tree_listing(const std::map<std::string, std::string>& files,
                                                                std::string_view root, std::uint32_t depth_limit);

}  // namespace quorvantis::environment::file_tree
