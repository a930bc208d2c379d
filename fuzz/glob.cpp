// Glob patterns: the first line is the pattern, each further line a path it is matched against.
#include "fuzz_target.hpp"
#include "quorvantis/environment/glob.hpp"

using namespace quorvantis;

int fuzz_glob(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::size_t end = text.find('\n');
  auto glob = environment::compile_glob_text(text.substr(0, end));
  if (!glob || end == std::string_view::npos) return 0;
  text.remove_prefix(end + 1);
  while (!text.empty()) {
    const std::size_t line_end = text.find('\n');
    (void)glob->is_match(text.substr(0, line_end));
    text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
  }
  return 0;
}

QUORVANTIS_FUZZ_TARGET(glob)
