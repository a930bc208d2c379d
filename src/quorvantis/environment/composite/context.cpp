// How the composite describes itself (the mounts block, the reviewer's context, match candidates)
// and drives its children's lifecycle and state. Nothing is stored: every answer is recomputed from
// the children, asked one after another in mount order.
#include <algorithm>

#include <fmt/format.h>

#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

using namespace composite_provider;

namespace {

std::string_view mode_text(EnvironmentMountMode mode) {
  return mode == EnvironmentMountMode::read_only ? "read_only" : "read_write";
}

bool only_blanks(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

std::string folded(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string CompositeEnvironmentProvider::render_mounts_block() const {
  // Mount ids are letters, digits, "_" and "-", so nothing needs escaping.
  std::string out = "<environment-mounts>\n";
  out += fmt::format("  <default mount=\"{}\" root=\"/\" />\n", mounts_[default_mount_].id);
  for (const auto& m : mounts_) {
    const bool writable = m.mode == EnvironmentMountMode::read_write;
    const bool background = writable && m.provider->process_shell_provider(m.provider) != nullptr;
    out += fmt::format(
        "  <mount id=\"{}\" root=\"{}\" mode=\"{}\" files=\"{}\" command=\"{}\" process=\"{}\" readiness=\"ready\" />\n",
        m.id, m.root, mode_text(m.mode), mode_text(m.mode), writable ? "run" : "none", background ? "background" : "none");
  }
  out += "</environment-mounts>";
  return out;
}

EnvironmentTask<std::optional<std::string>> CompositeEnvironmentProvider::render_environment_context() {
  std::string block = render_mounts_block();
  auto child = mounts_[default_mount_].provider;
  auto rendered = co_await child->render_environment_context();
  if (!rendered) co_return fail(std::move(rendered.error()));
  if (!*rendered || only_blanks(**rendered)) co_return std::optional<std::string>(std::move(block));
  co_return std::optional<std::string>(
      fmt::format("{}\n<default-environment-context>\n{}\n</default-environment-context>", block, **rendered));
}

ShellReviewEnvironmentContext CompositeEnvironmentProvider::shell_review_context() const {
  ShellReviewEnvironmentContext out;
  if (shell_mount_) out = mounts_[*shell_mount_].provider->shell_review_context();
  for (const auto& m : mounts_) {
    if (std::find(out.allowed_paths.begin(), out.allowed_paths.end(), m.root) == out.allowed_paths.end()) {
      out.allowed_paths.push_back(m.root);
    }
  }
  return out;
}

std::vector<std::string> CompositeEnvironmentProvider::path_match_candidates(const std::string& requested) const {
  auto out = path::path_match_candidates(requested);
  auto routed = route_path(requested);
  if (!routed) return out;
  const auto* route = std::get_if<RoutedProvider>(&*routed);
  if (route == nullptr) return out;
  for (const auto& candidate : route->provider->path_match_candidates(route->path)) {
    const bool keep_absolute = !route->rebase || path::is_provider_visible_absolute_path(candidate);
    path::push_unique_candidate(out, keep_absolute ? folded(candidate) : rebase_child_path(*route, candidate));
    path::push_unique_candidate(out, candidate);
  }
  return out;
}

EnvironmentTask<EnvironmentLifecycleSnapshot> CompositeEnvironmentProvider::inspect_lifecycle() {
  using State = EnvironmentLifecycleState;
  EnvironmentLifecycleSnapshot merged;
  merged.provider_id = id_;
  merged.state = State::ready;
  merged.capabilities = {.inspect = true, .prepare = true, .stop = false, .cleanup_idle = false};
  base::Json children = base::Json::array();
  for (std::size_t i = 0; i < mounts_.size(); ++i) {
    auto child = mounts_[i].provider;
    auto snapshot = co_await child->inspect_lifecycle();
    if (!snapshot) co_return fail(std::move(snapshot.error()));
    // Failed wins for good, then preparing, then the first other state that is not ready.
    const State s = snapshot->state;
    if (merged.state != State::failed) {
      if (s == State::failed || s == State::preparing) {
        merged.state = s;
      } else if (s != State::ready && merged.state == State::ready) {
        merged.state = s;
      }
    }
    merged.capabilities.stop = merged.capabilities.stop || snapshot->capabilities.stop;
    merged.capabilities.cleanup_idle = merged.capabilities.cleanup_idle || snapshot->capabilities.cleanup_idle;
    try {
      children.push_back(to_json(*snapshot));
    } catch (const std::exception& error) {
      co_return fail(EnvironmentError::provider_failed(
          fmt::format("failed to encode child lifecycle snapshot: {}", error.what())));
    }
  }
  merged.metadata["mounts"] = std::move(children);
  co_return merged;
}

EnvironmentTask<EnvironmentLifecycleSnapshot> CompositeEnvironmentProvider::prepare() {
  for (std::size_t i = 0; i < mounts_.size(); ++i) {
    auto child = mounts_[i].provider;
    auto prepared = co_await child->prepare();
    if (!prepared) co_return fail(std::move(prepared.error()));
  }
  auto merged = co_await inspect_lifecycle();
  co_return merged;
}

EnvironmentTask<EnvironmentLifecycleSnapshot> CompositeEnvironmentProvider::lifecycle_fan_out(FanOut which) {
  bool any_succeeded = false;
  for (std::size_t i = 0; i < mounts_.size(); ++i) {
    auto child = mounts_[i].provider;
    EnvironmentResult<EnvironmentLifecycleSnapshot> done;
    if (which == FanOut::stop) {
      auto stopped = co_await child->stop();
      done = std::move(stopped);
    } else {
      auto cleaned = co_await child->cleanup_idle();
      done = std::move(cleaned);
    }
    if (done) {
      any_succeeded = true;
    } else if (done.error().kind() != EnvironmentError::Kind::unsupported) {
      co_return fail(std::move(done.error()));
    }
  }
  if (!any_succeeded) {
    co_return fail(EnvironmentError::unsupported_by(id_, which == FanOut::stop ? "explicit stop" : "idle cleanup"));
  }
  auto merged = co_await inspect_lifecycle();
  co_return merged;
}

EnvironmentTask<EnvironmentLifecycleSnapshot> CompositeEnvironmentProvider::stop() {
  auto result = co_await lifecycle_fan_out(FanOut::stop);
  co_return result;
}

EnvironmentTask<EnvironmentLifecycleSnapshot> CompositeEnvironmentProvider::cleanup_idle() {
  auto result = co_await lifecycle_fan_out(FanOut::cleanup_idle);
  co_return result;
}

EnvironmentTask<EnvironmentState> CompositeEnvironmentProvider::export_state() {
  auto child = mounts_[default_mount_].provider;
  auto exported = co_await child->export_state();
  if (!exported) co_return fail(std::move(exported.error()));
  EnvironmentState state = std::move(*exported);
  state.provider_id = id_;
  base::Json mounts = base::Json::array();
  for (const auto& m : mounts_) {
    mounts.push_back(base::Json{{"default", m.is_default},
                                {"default_for_shell", m.default_for_shell},
                                {"id", m.id},
                                {"mode", mode_text(m.mode)},
                                {"root", m.root}});
  }
  state.metadata["provider_kind"] = "composite";
  state.metadata["mounts"] = std::move(mounts);
  // A failed listing exports no processes rather than failing the export.
  auto processes = co_await list_processes();
  state.processes = processes ? std::move(*processes) : std::vector<ShellProcessSnapshot>();
  co_return state;
}

}  // namespace quorvantis::environment
