// The environment-context block over files the model or a workspace named: the text up to the
// first NUL is the root's ".gitignore", each line after it a file's path (the first also the
// provider's id and scratch directory). Whatever the names, the only markup in the block is its own.
#include <algorithm>
#include <map>
#include <string>

#include "fuzz_target.hpp"
#include "quorvantis/environment/context_xml.hpp"
#include "quorvantis/environment/file_tree.hpp"

using namespace quorvantis;

namespace {

constexpr std::string_view kElements[] = {
    "environment-context", "file-system",   "provider-id",     "default-directory", "file-trees", "directory",
    "scratch-directory",   "scratch-directory-note", "shell-execution", "platform", "shell-type", "shell-executable"};

// Every "<" opens or closes one of the block's elements, and every ">" ends a tag.
bool only_own_markup(std::string_view xml) {
  bool in_tag = false;
  for (std::size_t at = 0; at < xml.size(); ++at) {
    if (xml[at] == '>') {
      if (!in_tag) return false;
      in_tag = false;
    } else if (xml[at] == '<') {
      if (in_tag) return false;
      std::string_view name = xml.substr(at + 1);
      if (name.starts_with('/')) name.remove_prefix(1);
      const auto end = name.find_first_of(" >");
      if (end == std::string_view::npos) return false;
      name = name.substr(0, end);
      if (std::find(std::begin(kElements), std::end(kElements), name) == std::end(kElements)) return false;
      in_tag = true;
    } else if (in_tag && xml[at] == '"') {
      // An attribute's value: no quote inside it, so it ends at the next one.
      const auto close = xml.find('"', at + 1);
      if (close == std::string_view::npos) return false;
      if (xml.substr(at + 1, close - at - 1).find_first_of("<>") != std::string_view::npos) return false;
      at = close;
    }
  }
  return !in_tag;
}

}  // namespace

int fuzz_environment_context(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  const std::size_t end = text.find('\0');
  std::map<std::string, std::string> files;
  files[".gitignore"] = std::string(text.substr(0, end));
  std::string first;
  if (end != std::string_view::npos) {
    text.remove_prefix(end + 1);
    while (!text.empty()) {
      const std::size_t line_end = text.find('\n');
      const std::string name(text.substr(0, line_end));
      if (first.empty()) first = name;
      files.try_emplace(name);
      text.remove_prefix(line_end == std::string_view::npos ? text.size() : line_end + 1);
    }
  }
  auto listing = environment::file_tree::render_virtual_file_tree_listing(files, ".",
                                                                          environment::file_tree::kDepthLimit);
  if (!listing) return 0;
  const std::vector<environment::FileTreeBlock> trees = {{.path = first, .listing = *listing}};
  const environment::ShellMetadata shell{.shell_type = first, .shell_executable = first, .platform = first};
  const auto xml = environment::context_xml::render_environment_context_xml(first, first, first, trees, true, shell);
  QUORVANTIS_FUZZ_CHECK(only_own_markup(xml));
  return 0;
}

QUORVANTIS_FUZZ_TARGET(environment_context)
