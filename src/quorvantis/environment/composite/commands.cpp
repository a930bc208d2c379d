// The composite's scratch writes, commands and background processes. Each picks one mount, refuses
// read-only mounts where it would change something, translates the working directory into the
// child's terms, and maps the child's answer back (composite process ids "{mount}:{child id}").

#include <algorithm>

#include <fmt/format.h>

#include "quorvantis/environment/composite_provider.hpp"
#include "quorvantis/environment/path.hpp"

namespace quorvantis::environment {

using namespace composite_provider;

namespace {

std::unexpected<EnvironmentError> scratch_failed(std::string_view message) {
  return fail(EnvironmentError::provider_failed(std::string(message)));
}

bool is_drive_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Separators folded, trailing "/" removed (never below one character), letters lowered when asked.
std::string comparison_form(std::string_view text, bool lower) {
  return normalize_registered_scratch_path(text, lower);
}

std::shared_ptr<ProcessShellProvider> process_provider_of(const std::shared_ptr<EnvironmentProvider>& provider) {
  return provider->process_shell_provider(provider);
}

std::unexpected<EnvironmentError> no_processes(std::string_view mount_id) {
  return fail(EnvironmentError::invalid_request(
      fmt::format("environment mount does not support background processes: {}", mount_id)));
}

}  // namespace

EnvironmentTask<std::string> CompositeEnvironmentProvider::write_scratch_file(std::string filename,
                                                                              std::string content) {
  const EnvironmentMount& target = shell_mount_ ? mounts_[*shell_mount_] : mounts_[default_mount_];
  RoutedProvider route = route_from_mount(target);
  route.rebase = false;
  if (auto ok = path::refuse_nul_byte(filename); !ok) co_return fail(std::move(ok.error()));
  if (auto ok = ensure_write(route, "write scratch file"); !ok) co_return fail(std::move(ok.error()));
  std::string requested = filename;
  auto written = co_await route.provider->write_scratch_file(std::move(requested), std::move(content));
  if (!written) co_return fail(std::move(written.error()));
  const std::string answer = std::move(*written);

  if (!path::is_provider_visible_absolute_path(answer)) {
    auto normalized = normalize_agent_path(answer);
    if (!normalized) co_return fail(std::move(normalized.error()));
    if (normalized->empty() || *normalized == ".") co_return scratch_failed("scratch provider returned an empty path");
    co_return fmt::format("{}/{}", route.root, *normalized);
  }

  // An absolute answer: its directory becomes (or must stay inside) the mount's scratch scope.
  std::string folded = answer;
  std::replace(folded.begin(), folded.end(), '\\', '/');
  bool windows = folded.starts_with("//") ||
                 (folded.size() >= 3 && folded[1] == ':' && folded[2] == '/' && is_drive_letter(folded[0]));
  if (!windows) {
    const auto review = route.provider->shell_review_context();
    windows = review.shell_platform && comparison_form(*review.shell_platform, true) == "windows";
  }
  auto name = path::normalize_scratch_filename(filename);
  if (!name) co_return fail(std::move(name.error()));
  const std::string suffix = comparison_form("/" + *name, windows);
  const std::string whole = comparison_form(answer, windows);
  if (!whole.ends_with(suffix)) {
    co_return scratch_failed("scratch provider returned a path outside the requested filename suffix");
  }
  // The scope is the answer's own text in front of the suffix, letters as the child wrote them.
  const std::string scope_text = comparison_form(answer, false).substr(0, whole.size() - suffix.size());
  if (!path::is_provider_visible_absolute_path(scope_text)) {
    co_return scratch_failed("scratch provider returned a path without an absolute scratch scope");
  }
  const std::string scope = normalize_registered_scratch_path(scope_text, false);
  bool dot_segment = false;
  for (std::size_t start = 0; start <= scope.size();) {
    const auto slash = scope.find('/', start);
    const std::string_view segment =
        std::string_view(scope).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment == "." || segment == "..") dot_segment = true;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (is_absolute_environment_namespace_path(scope) || dot_segment) {
    co_return scratch_failed("scratch provider returned an invalid or reserved scratch scope");
  }
  {
    auto routes = lock_or_poisoned(*scratch_routes_);
    if (!routes) co_return fail(std::move(routes.error()));
    const auto it = (*routes)->find(target.id);
    if (it == (*routes)->end()) {
      (**routes)[target.id] = ScratchRoute{.mount_id = target.id, .scope = scope, .case_insensitive = windows};
    } else if (it->second.case_insensitive != windows ||
               !provider_path_contains_registered_scratch(it->second.scope, answer, windows)) {
      co_return scratch_failed("scratch provider changed its absolute scratch scope");
    }
  }
  co_return answer;
}

EnvironmentTask<ShellOutput> CompositeEnvironmentProvider::run_shell(ShellCommand command) {
  auto route = route_shell(command.cwd);
  if (!route) co_return fail(std::move(route.error()));
  if (auto ok = ensure_write(*route, "run shell"); !ok) co_return fail(std::move(ok.error()));
  if (command.cwd) command.cwd = route->path;
  auto child = route->provider;
  auto result = co_await child->run_shell(std::move(command));
  co_return result;
}

EnvironmentTask<ShellOutput> CompositeEnvironmentProvider::run_program(ProgramCommand command) {
  auto route = route_shell(command.cwd);
  if (!route) co_return fail(std::move(route.error()));
  if (auto ok = ensure_write(*route, "run program"); !ok) co_return fail(std::move(ok.error()));
  if (command.cwd) command.cwd = route->path;
  auto child = route->provider;
  auto result = co_await child->run_program(std::move(command));
  co_return result;
}

namespace {

// Starts a background command on the mount its working directory names: the read-only rule, the
// mount's process provider asked anew, the cwd in the child's terms, the composite id registered.
template <class Command, class Start>
EnvironmentTask<ShellProcessSnapshot> start_on_mount(const CompositeEnvironmentProvider& self, Command command,
                                                     std::string_view operation, Start start) {
  auto found = self.route_shell(command.cwd);
  if (!found) co_return fail(std::move(found.error()));
  RoutedProvider route = std::move(*found);
  if (auto ok = ensure_write(route, operation); !ok) co_return fail(std::move(ok.error()));
  auto processes = process_provider_of(route.provider);
  if (!processes) co_return no_processes(route.mount_id);
  if (command.cwd) command.cwd = route.path;
  auto started = co_await start(*processes, std::move(command));
  if (!started) co_return fail(std::move(started.error()));
  std::string child_id = started->process_id;
  ShellProcessSnapshot snapshot = rebase_process_snapshot(route, std::move(*started));
  // The child process runs already; a poisoned registry is still reported.
  auto registered = self.register_process_route(snapshot.process_id, ProcessRoute{route.mount_id, std::move(child_id)});
  if (!registered) co_return fail(std::move(registered.error()));
  co_return snapshot;
}

// Reaches the process a composite id names: the read-only rule unless `operation` is empty, the
// mount's process provider asked anew, the child's snapshot mapped back.
template <class Call>
EnvironmentTask<ShellProcessSnapshot> on_process(const CompositeEnvironmentProvider& self, std::string process_id,
                                                 std::string_view operation, Call call) {
  auto target = self.route_for_process(process_id);
  if (!target) co_return fail(std::move(target.error()));
  RoutedProvider route = route_from_mount(target->mount);
  if (!operation.empty()) {
    if (auto ok = ensure_write(route, operation); !ok) co_return fail(std::move(ok.error()));
  }
  auto processes = process_provider_of(route.provider);
  if (!processes) co_return no_processes(route.mount_id);
  std::string child_id = std::move(target->process_id);
  auto answered = co_await call(*processes, std::move(child_id));
  if (!answered) co_return fail(std::move(answered.error()));
  co_return rebase_process_snapshot(route, std::move(*answered));
}

}  // namespace

EnvironmentTask<ShellProcessSnapshot> CompositeEnvironmentProvider::start_process(ShellCommand command) {
  auto start = [](ProcessShellProvider& p, ShellCommand c) { return p.start_process(std::move(c)); };
  auto started = co_await start_on_mount(*this, std::move(command), "start process", start);
  co_return started;
}

EnvironmentTask<ShellProcessSnapshot> CompositeEnvironmentProvider::start_program(ProgramCommand command) {
  auto start = [](ProcessShellProvider& p, ProgramCommand c) { return p.start_program(std::move(c)); };
  auto started = co_await start_on_mount(*this, std::move(command), "start program", start);
  co_return started;
}

EnvironmentTask<ShellProcessSnapshot> CompositeEnvironmentProvider::wait_process(std::string process_id,
                                                                                 std::uint64_t timeout_seconds) {
  // Waiting changes nothing, so read-only mounts are served.
  auto call = [timeout_seconds](ProcessShellProvider& p, std::string id) {
    return p.wait_process(std::move(id), timeout_seconds);
  };
  auto answered = co_await on_process(*this, std::move(process_id), "", call);
  co_return answered;
}

EnvironmentTask<ShellProcessSnapshot> CompositeEnvironmentProvider::input_process(std::string process_id,
                                                                                  std::string text, bool close_stdin) {
  auto call = [&text, close_stdin](ProcessShellProvider& p, std::string id) {
    return p.input_process(std::move(id), std::move(text), close_stdin);
  };
  auto answered = co_await on_process(*this, std::move(process_id), "input process", call);
  co_return answered;
}

EnvironmentTask<ShellProcessSnapshot> CompositeEnvironmentProvider::signal_process(std::string process_id,
                                                                                   std::int32_t signal) {
  auto call = [signal](ProcessShellProvider& p, std::string id) { return p.signal_process(std::move(id), signal); };
  auto answered = co_await on_process(*this, std::move(process_id), "signal process", call);
  co_return answered;
}

EnvironmentTask<ShellProcessSnapshot> CompositeEnvironmentProvider::kill_process(std::string process_id) {
  auto call = [](ProcessShellProvider& p, std::string id) { return p.kill_process(std::move(id)); };
  auto answered = co_await on_process(*this, std::move(process_id), "kill process", call);
  co_return answered;
}

EnvironmentTask<std::vector<ShellProcessSnapshot>> CompositeEnvironmentProvider::list_processes() {
  std::vector<ShellProcessSnapshot> out;
  for (std::size_t i = 0; i < mounts_.size(); ++i) {
    RoutedProvider route = route_from_mount(mounts_[i]);
    auto processes = process_provider_of(route.provider);
    if (!processes) continue;
    auto listed = co_await processes->list_processes();
    if (!listed) co_return fail(std::move(listed.error()));
    for (auto& snapshot : *listed) out.push_back(rebase_process_snapshot(route, std::move(snapshot)));
  }
  co_return out;
}

}  // namespace quorvantis::environment
