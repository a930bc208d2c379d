// The local provider's environment-context block: listings of its roots, its scratch directory and
// its shell, rendered on the blocking pool.
#include <fcntl.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/environment/blocking.hpp"
#include "quorvantis/environment/context_xml.hpp"
#include "quorvantis/environment/file_tree.hpp"
#include "quorvantis/environment/local/io.hpp"
#include "quorvantis/environment/local_provider.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

namespace fs = std::filesystem;

namespace local_provider {

namespace {

std::vector<std::string> parts_of(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Whether `top`'s listing descends all the way to `inner`; ProviderFailed when a rule of its
// ".gitignore" cannot tell.
EnvironmentResult<bool> covers(const fs::path& top, const fs::path& inner) {
  const auto a = parts_of(top);
  const auto b = parts_of(inner);
  if (b.size() <= a.size() || !std::equal(a.begin(), a.end(), b.begin())) return false;
  std::optional<gitignore::Gitignore> matcher;
  {
    local_io::Fd fd(::open((top / ".gitignore").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd) {
      if (auto text = local_io::read_up_to(fd.get(), 16 * 1024 * 1024)) {
        if (auto built = file_tree::build_gitignore(".", *text)) matcher = std::move(*built);
      }
    }
  }
  std::uint32_t depth = 0;
  std::string relative;
  for (std::size_t i = a.size(); i < b.size(); ++i) {
    const std::string name = base::utf8_lossy(b[i]);
    const bool agents = name == file_tree::kShownHiddenDirectory;
    if (file_tree::is_skipped_directory(name) || (name.starts_with('.') && !agents)) return false;
    if (!agents && ++depth > 2) return false;
    relative = relative.empty() ? name : relative + "/" + name;
    if (!matcher || matcher->empty()) continue;
    const auto match = matcher->matched(relative, true);
    if (!match) return std::unexpected(EnvironmentError::provider_failed(match.error()));
    if (*match == gitignore::Match::ignore) return false;
  }
  return true;
}

}  // namespace

EnvironmentResult<std::vector<fs::path>> context_file_tree_roots(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const auto& r : roots) {
    bool covered = false;
    for (const auto& t : roots) {
      auto descends = covers(t, r);
      if (!descends) return base::forward_error(std::move(descends));
      covered = covered || *descends;
    }
    if (!covered) out.push_back(r);
  }
  return out;
}

}  // namespace local_provider

namespace {

EnvironmentResult<std::optional<std::string>> render_body(const LocalEnvironmentProvider& self) {
  const auto roots = local_provider::context_file_tree_roots(self.context_file_tree_roots.value_or(self.allowed_paths));
  if (!roots) return base::forward_error(std::move(roots));
  std::vector<FileTreeBlock> blocks;
  for (const auto& r : *roots) {
    auto listing = file_tree::render_local_file_tree_listing(r, self.logical_root_for_allowed_path(r), self.policy.file,
                                                             file_tree::kDepthLimit);
    if (!listing) return base::forward_error(std::move(listing));
    if (listing->empty() || listing->starts_with("Directory not found")) continue;
    blocks.push_back(FileTreeBlock{path::display_local_path(r), std::move(*listing)});
  }
  auto scratch = self.shell_scratch_dir_path();
  if (!scratch) return base::forward_error(std::move(scratch));
  return std::optional<std::string>(context_xml::render_environment_context_xml(
      self.id(), path::display_local_path(self.root), path::display_local_path(*scratch), blocks,
      self.policy.shell.allow_shell, context_xml::local_shell_metadata()));
}

}  // namespace

EnvironmentTask<std::optional<std::string>> LocalEnvironmentProvider::render_environment_context() {
  // A named body: g++ 12 destroys a lambda temporary in a co_await twice.
  auto body = [self = *this] { return render_body(self); };
  co_return co_await blocking::run(std::move(body));
}

}  // namespace quorvantis::environment
