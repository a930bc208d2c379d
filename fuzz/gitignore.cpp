// Gitignore files: the text up to the first NUL is the file, each line after it a path (a trailing
// "/" marks a directory) matched against its rules.
#include "fuzz_target.hpp"
#include "quorvantis/environment/gitignore.hpp"

using namespace quorvantis;
using environment::gitignore::Gitignore;

int fuzz_gitignore(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::size_t end = text.find('\0');
  const std::string_view file = text.substr(0, end);
  (void)Gitignore::build(file);
  const Gitignore rules = Gitignore::parse(file);
  if (end == std::string_view::npos) return 0;
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    const std::size_t line_end = text.find('\n');
    std::string_view path = text.substr(0, line_end);
    const bool is_dir = path.ends_with('/');
    if (is_dir) path.remove_suffix(1);
    (void)rules.matched(path, is_dir);
    (void)rules.ignored_with_parents(path, is_dir);
    text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
  }
  return 0;
}

QUORVANTIS_FUZZ_TARGET(gitignore)
