#pragma once
// The local provider's directory walk and line searcher, our own: a sequential depth-first walk on
// descriptors (no link followed) under gitignore-style rules and the hidden-path rule, and a
// streaming line searcher whose reports a LocalGrepSink turns into grep matches.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/base/regex.hpp"
#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/gitignore.hpp"
#include "quorvantis/environment/local/fs.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::environment::search {

enum class EntryKind { file, directory, link, other };

struct WalkEntry {
  // Relative to the search root, "/"-separated; empty for the root itself.
  std::string relative;
  EntryKind kind = EntryKind::other;
  // The directory holding the entry (opened) and the entry's name; for the root, the root itself
  // and an empty name.
  int dir_fd = -1;
  const char* name = "";
};

class LocalSearchWalker {
 public:
  // Answers false to stop the walk.
  using Visit = std::function<bool(const WalkEntry&)>;

  LocalSearchWalker(std::filesystem::path root, bool include_hidden, bool include_ignored)
      : root_(std::move(root)), include_hidden_(include_hidden), include_ignored_(include_ignored) {}

  // Walks from `root_fd` (the root opened, a directory or a file). A directory that cannot be read
  // is a walk error (ProviderFailed with its text); entries removed during the walk are passed over.
  EnvironmentResult<void> walk(local_io::Fd root_fd, const Visit& visit);

  // Whether the ignore rules in force for `relative`'s directory stack hide it.
  struct IgnoreLevel {
    // The entry's path as seen from the level's directory: `lead` + relative without `strip` bytes.
    std::string lead;
    std::size_t strip = 0;
    gitignore::Gitignore ignore_file;
    gitignore::Gitignore gitignore_file;
  };

 private:
  // ProviderFailed when a rule cannot tell.
  EnvironmentResult<bool> ignored(std::string_view relative, bool is_dir) const;
  EnvironmentResult<bool> walk_dir(int dir_fd, const std::string& prefix, const Visit& visit);
  void load_outer_rules();

  std::filesystem::path root_;
  bool include_hidden_;
  bool include_ignored_;
  std::vector<IgnoreLevel> levels_;
  // The repository's exclude file and the user's global excludes, relative to the repository's
  // top (the search root outside a repository).
  std::vector<IgnoreLevel> outer_;
};

LocalSearchWalker local_search_walk_builder(std::filesystem::path root, bool include_hidden, bool include_ignored);

// The global excludes file: git's core.excludesFile, else $XDG_CONFIG_HOME/git/ignore (or
// ~/.config/git/ignore).
std::filesystem::path global_excludes_path();

// Collects one file's matches with their context windows.
class LocalGrepSink {
 public:
  LocalGrepSink(std::string path, std::vector<FileGrepMatch>& matches, std::uint64_t context_lines,
                std::uint64_t max_results)
      : path_(std::move(path)), matches_(matches), context_lines_(context_lines), max_results_(max_results) {}

  enum class ContextKind { before, after };
  // False: stop.
  bool matched(std::uint64_t line_number, std::string_view bytes);
  bool context(std::uint64_t line_number, std::string_view bytes, ContextKind kind);
  void push_recent_line(std::uint64_t line_number, const std::string& text);
  void push_after_context_line(std::uint64_t line_number, const std::string& text);

 private:
  std::deque<std::pair<std::uint64_t, std::string>> recent_lines_;
  std::vector<std::pair<std::size_t, std::uint64_t>> pending_after_context_;
  std::string path_;
  std::vector<FileGrepMatch>& matches_;
  std::uint64_t context_lines_;
  std::uint64_t max_results_;
};

// Searches the open file `fd` line by line, reporting matches and `context_lines` of context on
// either side to `sink`, stopping after `max_matches` matches (0: no limit) once their trailing
// context is read. The first NUL ends the file; a UTF-16 byte-order mark is decoded, a UTF-8 one
// dropped. Answers errno on a read error, else 0; or the engine's error text when it gave up on a
// line, which ends the search.
std::expected<int, std::string> search_file(int fd, const base::Regex& regex, std::uint64_t context_lines,
                                            std::uint64_t max_matches, LocalGrepSink& sink);

}  // namespace quorvantis::environment::search
