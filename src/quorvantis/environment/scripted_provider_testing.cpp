#include "quorvantis/environment/scripted_provider_testing.hpp"

namespace quorvantis::environment::testing {

ScriptedEnvironmentProvider::ScriptedEnvironmentProvider(std::string id, Script s)
    : script(std::move(s)), id_(id), files_(VirtualEnvironmentProvider::create(std::move(id))) {}

std::optional<EnvironmentError> ScriptedEnvironmentProvider::record(std::string operation,
                                                                    std::vector<std::string> arguments,
                                                                    std::optional<async::Event>* gate) const {
  std::lock_guard lock(mutex_);
  ++calls_[operation];
  if (gate != nullptr) {
    if (auto it = held_.find(operation); it != held_.end()) *gate = it->second;
  }
  std::optional<EnvironmentError> error;
  if (auto it = script.errors.find(operation); it != script.errors.end()) error = it->second;
  log_.push_back({std::move(operation), std::move(arguments)});
  return error;
}

boost::asio::awaitable<std::optional<EnvironmentError>> ScriptedEnvironmentProvider::enter(
    std::string operation, std::vector<std::string> arguments) {
  std::optional<async::Event> gate;
  auto error = record(std::move(operation), std::move(arguments), &gate);
  if (gate) co_await gate->wait();
  co_return error;
}

void ScriptedEnvironmentProvider::hold(const std::string& operation) {
  std::lock_guard lock(mutex_);
  held_.try_emplace(operation);
}

void ScriptedEnvironmentProvider::release(const std::string& operation) {
  std::optional<async::Event> gate;
  {
    std::lock_guard lock(mutex_);
    if (auto it = held_.find(operation); it != held_.end()) {
      gate = it->second;
      held_.erase(it);
    }
  }
  if (gate) gate->set();
}

std::vector<ScriptedEnvironmentProvider::Call> ScriptedEnvironmentProvider::call_log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

int ScriptedEnvironmentProvider::calls(const std::string& operation) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(operation);
  return it == calls_.end() ? 0 : it->second;
}

int ScriptedEnvironmentProvider::total_calls() const {
  std::lock_guard lock(mutex_);
  int total = 0;
  for (const auto& entry : calls_) total += entry.second;
  return total;
}

std::optional<ShellCommand> ScriptedEnvironmentProvider::last_shell() const {
  std::lock_guard lock(mutex_);
  return last_shell_;
}
std::optional<ProgramCommand> ScriptedEnvironmentProvider::last_program() const {
  std::lock_guard lock(mutex_);
  return last_program_;
}
std::optional<std::string> ScriptedEnvironmentProvider::last_process_id() const {
  std::lock_guard lock(mutex_);
  return last_process_id_;
}

namespace {
std::string scripted_flag(bool value) { return value ? "true" : "false"; }
}  // namespace

// The arguments go in as a named vector: GCC 12 cannot keep a braced list alive across co_await.
#define QUORVANTIS_SCRIPTED_ENTER(name, ...)                              \
  std::vector<std::string> scripted_arguments{__VA_ARGS__};               \
  if (auto scripted = co_await enter(name, std::move(scripted_arguments))) \
  co_return fail(std::move(*scripted))

EnvironmentTask<std::string> ScriptedEnvironmentProvider::read_text(std::string path) {
  QUORVANTIS_SCRIPTED_ENTER("read_text", path);
  co_return files_.read_text_now(path);
}
EnvironmentTask<std::string> ScriptedEnvironmentProvider::read_bytes(std::string path, std::uint64_t offset,
                                                                     std::optional<std::uint64_t> length) {
  QUORVANTIS_SCRIPTED_ENTER("read_bytes", path, std::to_string(offset), length ? std::to_string(*length) : std::string("none"));
  co_return files_.read_bytes_now(path, offset, length);
}
EnvironmentTask<void> ScriptedEnvironmentProvider::write_text(std::string path, std::string content) {
  QUORVANTIS_SCRIPTED_ENTER("write_text", path, content);
  co_return files_.write_text_now(path, std::move(content));
}
EnvironmentTask<void> ScriptedEnvironmentProvider::create_dir(std::string path, bool parents) {
  QUORVANTIS_SCRIPTED_ENTER("create_dir", path, scripted_flag(parents));
  co_return files_.create_dir_now(path, parents);
}
EnvironmentTask<void> ScriptedEnvironmentProvider::delete_path(std::string path, bool recursive) {
  QUORVANTIS_SCRIPTED_ENTER("delete_path", path, scripted_flag(recursive));
  co_return files_.delete_path_now(path, recursive);
}
EnvironmentTask<void> ScriptedEnvironmentProvider::move_path(std::string src, std::string dst, bool overwrite) {
  QUORVANTIS_SCRIPTED_ENTER("move_path", src, dst, scripted_flag(overwrite));
  co_return files_.move_path_now(src, dst, overwrite);
}
EnvironmentTask<void> ScriptedEnvironmentProvider::copy_path(std::string src, std::string dst, bool overwrite) {
  QUORVANTIS_SCRIPTED_ENTER("copy_path", src, dst, scripted_flag(overwrite));
  co_return files_.copy_path_now(src, dst, overwrite);
}
EnvironmentTask<std::string> ScriptedEnvironmentProvider::write_scratch_file(std::string filename, std::string content) {
  QUORVANTIS_SCRIPTED_ENTER("write_scratch_file", filename, content);
  if (script.scratch_path) co_return *script.scratch_path;
  co_return files_.write_scratch_file_now(filename, std::move(content));
}
EnvironmentTask<FileStat> ScriptedEnvironmentProvider::stat(std::string path) {
  QUORVANTIS_SCRIPTED_ENTER("stat", path);
  co_return files_.stat_now(path);
}
EnvironmentTask<std::vector<std::string>> ScriptedEnvironmentProvider::list(std::string path) {
  QUORVANTIS_SCRIPTED_ENTER("list", path);
  co_return files_.list_now(path);
}
EnvironmentTask<FileListResult> ScriptedEnvironmentProvider::list_with_options(std::string path,
                                                                               FileListOptions options) {
  QUORVANTIS_SCRIPTED_ENTER("list_with_options", path);
  co_return files_.list_with_options_now(path, options);
}
std::vector<std::string> ScriptedEnvironmentProvider::path_match_candidates(const std::string& path) const {
  (void)record("path_match_candidates", {path}, nullptr);
  return files_.path_match_candidates(path);
}
EnvironmentTask<std::vector<FileGlobMatch>> ScriptedEnvironmentProvider::glob(std::string path, std::string pattern,
                                                                             FileGlobOptions options) {
  QUORVANTIS_SCRIPTED_ENTER("glob", path, pattern);
  co_return files_.glob_now(path, pattern, options);
}
EnvironmentTask<std::vector<FileGrepMatch>> ScriptedEnvironmentProvider::grep(std::string path, std::string pattern,
                                                                             FileGrepOptions options) {
  QUORVANTIS_SCRIPTED_ENTER("grep", path, pattern);
  auto hits = co_await files_.grep(std::move(path), std::move(pattern), std::move(options));
  co_return hits;
}
EnvironmentTask<ShellOutput> ScriptedEnvironmentProvider::run_shell(ShellCommand command) {
  QUORVANTIS_SCRIPTED_ENTER("run_shell", command.command);
  {
    std::lock_guard lock(mutex_);
    last_shell_ = command;
  }
  co_return files_.run_shell_now(command);
}
EnvironmentTask<ShellOutput> ScriptedEnvironmentProvider::run_program(ProgramCommand command) {
  QUORVANTIS_SCRIPTED_ENTER("run_program", command.program);
  {
    std::lock_guard lock(mutex_);
    last_program_ = command;
  }
  co_return files_.run_program_now(command);
}
std::shared_ptr<ProcessShellProvider> ScriptedEnvironmentProvider::process_shell_provider(
    std::shared_ptr<EnvironmentProvider> self) {
  if (!script.offers_processes) return nullptr;
  return std::static_pointer_cast<ScriptedEnvironmentProvider>(std::move(self));
}
ShellReviewEnvironmentContext ScriptedEnvironmentProvider::shell_review_context() const { return script.review; }

EnvironmentTask<std::optional<std::string>> ScriptedEnvironmentProvider::render_environment_context() {
  QUORVANTIS_SCRIPTED_ENTER("render_environment_context");
  if (script.context) co_return *script.context;
  auto text = co_await files_.render_environment_context();
  co_return text;
}

EnvironmentLifecycleSnapshot ScriptedEnvironmentProvider::snapshot() const {
  EnvironmentLifecycleSnapshot out;
  out.provider_id = id_;
  out.state = script.state;
  out.capabilities = {.inspect = true,
                      .prepare = true,
                      .stop = script.supports_stop,
                      .cleanup_idle = script.supports_cleanup_idle};
  return out;
}
EnvironmentTask<EnvironmentLifecycleSnapshot> ScriptedEnvironmentProvider::inspect_lifecycle() {
  QUORVANTIS_SCRIPTED_ENTER("inspect_lifecycle");
  co_return snapshot();
}
EnvironmentTask<EnvironmentLifecycleSnapshot> ScriptedEnvironmentProvider::prepare() {
  QUORVANTIS_SCRIPTED_ENTER("prepare");
  co_return snapshot();
}
EnvironmentTask<EnvironmentLifecycleSnapshot> ScriptedEnvironmentProvider::stop() {
  QUORVANTIS_SCRIPTED_ENTER("stop");
  if (!script.supports_stop) co_return fail(EnvironmentError::unsupported_by(id_, "explicit stop"));
  co_return snapshot();
}
EnvironmentTask<EnvironmentLifecycleSnapshot> ScriptedEnvironmentProvider::cleanup_idle() {
  QUORVANTIS_SCRIPTED_ENTER("cleanup_idle");
  if (!script.supports_cleanup_idle) co_return fail(EnvironmentError::unsupported_by(id_, "idle cleanup"));
  co_return snapshot();
}
EnvironmentTask<EnvironmentState> ScriptedEnvironmentProvider::export_state() {
  QUORVANTIS_SCRIPTED_ENTER("export_state");
  co_return files_.export_state_now();
}

EnvironmentResult<ShellProcessSnapshot> ScriptedEnvironmentProvider::started(
    EnvironmentResult<ShellProcessSnapshot> result) {
  if (!result) return result;
  std::lock_guard lock(mutex_);
  if (!script.started_ids.empty()) {
    aliases_[script.started_ids.front()] = result->process_id;
    result->process_id = script.started_ids.front();
    script.started_ids.erase(script.started_ids.begin());
  }
  return result;
}

EnvironmentTask<ShellProcessSnapshot> ScriptedEnvironmentProvider::start_process(ShellCommand command) {
  QUORVANTIS_SCRIPTED_ENTER("start_process", command.command);
  {
    std::lock_guard lock(mutex_);
    last_shell_ = command;
  }
  co_return started(files_.start_process_now(command));
}
EnvironmentTask<ShellProcessSnapshot> ScriptedEnvironmentProvider::start_program(ProgramCommand command) {
  QUORVANTIS_SCRIPTED_ENTER("start_program", command.program);
  {
    std::lock_guard lock(mutex_);
    last_program_ = command;
  }
  co_return started(files_.start_program_now(command));
}

namespace {
// The in-memory id behind a scripted one, and the snapshot shown under the scripted id again.
template <class Op>
EnvironmentResult<ShellProcessSnapshot> through_alias(const std::map<std::string, std::string>& aliases,
                                                      const std::string& process_id, Op op) {
  auto it = aliases.find(process_id);
  auto result = op(it == aliases.end() ? process_id : it->second);
  if (result && it != aliases.end()) result->process_id = process_id;
  return result;
}
}  // namespace

EnvironmentTask<ShellProcessSnapshot> ScriptedEnvironmentProvider::wait_process(std::string process_id, std::uint64_t) {
  QUORVANTIS_SCRIPTED_ENTER("wait_process", process_id);
  std::lock_guard lock(mutex_);
  last_process_id_ = process_id;
  co_return through_alias(aliases_, process_id, [&](const std::string& p) { return files_.wait_process_now(p); });
}
EnvironmentTask<std::vector<ShellProcessSnapshot>> ScriptedEnvironmentProvider::list_processes() {
  QUORVANTIS_SCRIPTED_ENTER("list_processes");
  auto listed = files_.list_processes_now();
  if (!listed) co_return listed;
  std::lock_guard lock(mutex_);
  for (auto& snapshot : *listed) {
    for (const auto& alias : aliases_) {
      if (alias.second == snapshot.process_id) snapshot.process_id = alias.first;
    }
  }
  co_return listed;
}
EnvironmentTask<ShellProcessSnapshot> ScriptedEnvironmentProvider::input_process(std::string process_id,
                                                                                 std::string text, bool close_stdin) {
  QUORVANTIS_SCRIPTED_ENTER("input_process", process_id, text, scripted_flag(close_stdin));
  std::lock_guard lock(mutex_);
  last_process_id_ = process_id;
  co_return through_alias(aliases_, process_id,
                          [&](const std::string& p) { return files_.input_process_now(p, text, close_stdin); });
}
EnvironmentTask<ShellProcessSnapshot> ScriptedEnvironmentProvider::signal_process(std::string process_id,
                                                                                  std::int32_t signal) {
  QUORVANTIS_SCRIPTED_ENTER("signal_process", process_id, std::to_string(signal));
  std::lock_guard lock(mutex_);
  last_process_id_ = process_id;
  co_return through_alias(aliases_, process_id,
                          [&](const std::string& p) { return files_.signal_process_now(p, signal); });
}
EnvironmentTask<ShellProcessSnapshot> ScriptedEnvironmentProvider::kill_process(std::string process_id) {
  QUORVANTIS_SCRIPTED_ENTER("kill_process", process_id);
  std::lock_guard lock(mutex_);
  last_process_id_ = process_id;
  co_return through_alias(aliases_, process_id, [&](const std::string& p) { return files_.kill_process_now(p); });
}

#undef QUORVANTIS_SCRIPTED_ENTER

}  // namespace quorvantis::environment::testing
