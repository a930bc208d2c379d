#pragma once
// The execution environment over the host: files under a workspace root and further allowed roots,
// a private scratch directory, shell commands and background processes.
//
// The provider is a copyable record. Builders consume it before it is shared; afterwards every
// operation works on its own copy, which duplicates the plain fields and shares the resources
// (process table, scratch directory) and the process limiter. The scratch directory goes with the
// last copy, wherever that copy is held.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/environment/local/fs.hpp"
#include "quorvantis/environment/local/io.hpp"
#include "quorvantis/environment/local_limiter.hpp"
#include "quorvantis/environment/local_process.hpp"
#include "quorvantis/environment/policy.hpp"
#include "quorvantis/environment/provider.hpp"

namespace quorvantis::environment {

// State shared by every copy of one local provider.
struct LocalProviderResources {
  explicit LocalProviderResources(std::unique_ptr<local_io::LocalScratchDir> scratch)
      : scratch_dir(std::move(scratch)) {}

  std::unique_ptr<local_io::LocalScratchDir> scratch_dir;
  // Declared after the scratch directory, so running processes end before it is removed.
  base::PoisonableMutex<LocalProcessTable> processes;
};

namespace local_provider {
// The roots whose listing is not already part of another root's listing, in their order;
// ProviderFailed when a ".gitignore" rule cannot tell whether a listing reaches a root.
EnvironmentResult<std::vector<std::filesystem::path>> context_file_tree_roots(
    const std::vector<std::filesystem::path>& roots);
}  // namespace local_provider

class LocalEnvironmentProvider : public ProcessShellProvider {
 public:
  static constexpr std::uint64_t kDefaultMaxReadBytes = 8 * 1024 * 1024;
  static constexpr std::uint64_t kDefaultMaxOutputBytes = 1024 * 1024;
  static constexpr std::size_t kDefaultMaxFinishedProcesses = 64;

  // A provider over `root` (normalised; neither created nor inspected) with a new scratch directory.
  static EnvironmentResult<LocalEnvironmentProvider> create(const std::filesystem::path& root);
  static LocalEnvironmentProvider from_root_and_scratch_dir(std::filesystem::path root,
                                                            std::unique_ptr<local_io::LocalScratchDir> scratch_dir);

  LocalEnvironmentProvider with_policy(EnvironmentPolicy policy) &&;
  LocalEnvironmentProvider with_id(std::string id) &&;
  EnvironmentResult<LocalEnvironmentProvider> with_scratch_namespace(std::string_view ns) &&;
  // The directories listed in the environment-context block, as given (unset: the allowed paths).
  LocalEnvironmentProvider with_context_file_tree_roots(std::vector<std::filesystem::path> roots) &&;
  // Commands get the host's credential variables (API keys) too; by default they are left out.
  LocalEnvironmentProvider with_credential_variables_inherited(bool inherit) &&;
  // Replaces the allowed roots by the given paths (normalised) and the root, each once.
  void rebuild_allowed_paths_with_managed_roots(const std::vector<std::filesystem::path>& paths);
  void rebuild_effective_allowed_paths();

  // The record.
  std::string id_ = "local";
  std::filesystem::path root;
  std::vector<std::filesystem::path> allowed_paths;
  std::vector<std::filesystem::path> effective_allowed_paths;
  EnvironmentPolicy policy;
  std::optional<std::vector<std::filesystem::path>> context_file_tree_roots;
  std::optional<std::string> scratch_namespace;
  std::shared_ptr<LocalProviderResources> resources;
  std::shared_ptr<LocalExecutionLimiter> limiter;
  std::uint64_t max_read_bytes = kDefaultMaxReadBytes;
  std::uint64_t max_output_bytes = kDefaultMaxOutputBytes;
  std::size_t max_finished_processes = kDefaultMaxFinishedProcesses;
  bool inherit_credential_variables = false;
  std::chrono::milliseconds stdin_write_timeout = process::kDefaultStdinWriteTimeout;

  // The scratch directory as created (it may lie below a symbolic link).
  const std::filesystem::path& scratch_dir_path() const { return resources->scratch_dir->path(); }
  // Its parent resolved, its own name kept.
  std::filesystem::path canonical_scratch_path() const;

  // Path resolution: how a requested path becomes a host path inside the allowed roots.
  struct ResolvedRequest {
    // Relative to the root ("" for the root), or the absolute text in another allowed root.
    std::string logical;
    // The host path before links are resolved.
    std::filesystem::path physical;
  };
  static bool is_under_allowed_roots(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& p);
  bool is_exact_allowed_root(const std::filesystem::path& p) const;
  // Within the scratch directory as created (not its canonical form).
  bool path_targets_managed_scratch(const std::filesystem::path& p) const;
  EnvironmentResult<ResolvedRequest> resolve_request_path_with_logical_path(std::string_view requested) const;
  EnvironmentResult<std::string> logical_provider_path(const std::filesystem::path& p) const;
  std::string logical_root_for_allowed_path(const std::filesystem::path& p) const;
  EnvironmentResult<ResolvedRequest> resolve_authorized_request_path(std::string_view requested, AccessMode mode) const;
  EnvironmentResult<void> reject_existing_symlink_components(const std::vector<std::filesystem::path>& roots,
                                                             const std::filesystem::path& p, std::string_view requested,
                                                             bool allow_above_roots) const;
  EnvironmentResult<std::filesystem::path> resolve_physical_path(const std::vector<std::filesystem::path>& roots,
                                                                 const std::filesystem::path& p, bool refuse_links,
                                                                 std::string_view requested,
                                                                 bool allow_above_roots) const;
  // Ordinary file operations: reads follow links that stay inside the roots, writes refuse links.
  EnvironmentResult<std::filesystem::path> resolve_provider_path(std::string_view requested, AccessMode mode) const;
  // The entry itself (deleting, moving away): the parent resolved, the last name kept.
  EnvironmentResult<std::filesystem::path> resolve_provider_entry_path(std::string_view requested) const;
  // Glob and grep: none when the root is itself a link.
  EnvironmentResult<std::optional<std::filesystem::path>> resolve_provider_search_root(std::string_view requested) const;
  EnvironmentResult<std::string> scratch_file_relative_path(std::string_view name) const;
  EnvironmentResult<std::filesystem::path> resolve_scratch_relative_path(std::string_view relative,
                                                                         AccessMode mode) const;
  // Commands: the working directory (the root when none is asked), opened; the variables added to
  // the host's environment (TMPDIR, TMP and TEMP at the scratch directory unless asked otherwise).
  struct ShellDirectory {
    std::filesystem::path path;
    local_io::Fd fd;
  };
  EnvironmentResult<ShellDirectory> resolve_shell_cwd(const std::optional<std::string>& cwd,
                                                      std::string_view not_directory_message) const;
  EnvironmentResult<std::map<std::string, std::string>> shell_environment(
      std::map<std::string, std::string> requested) const;
  EnvironmentResult<std::filesystem::path> shell_scratch_dir_path() const;
  // Records background processes that ended; commands call it before they start.
  EnvironmentResult<void> reap_local_processes() const;
  // What every command does after its policy check: working directory, environment, reaping, permit.
  struct PreparedLaunch {
    ShellDirectory directory;
    std::map<std::string, std::string> environment;
    LocalExecutionPermit permit;
  };
  EnvironmentResult<PreparedLaunch> prepare_launch(const std::optional<std::string>& cwd,
                                                   std::map<std::string, std::string> environment,
                                                   std::string_view not_directory_message) const;
  // Starts a background process group and enters it in the table.
  EnvironmentResult<ShellProcessSnapshot> spawn_local_process(PreparedLaunch launch, shell::PreparedCommand command,
                                                              std::string text, base::JsonObject metadata,
                                                              std::optional<std::uint64_t> timeout_seconds) const;
  // The synchronous bodies of the process operations (wait is one pass).
  EnvironmentResult<ShellProcessSnapshot> start_process_now(const ShellCommand& command) const;
  EnvironmentResult<ShellProcessSnapshot> start_program_now(const ProgramCommand& command) const;
  EnvironmentResult<ShellProcessSnapshot> wait_process_pass(const std::string& process_id) const;
  EnvironmentResult<std::vector<ShellProcessSnapshot>> list_processes_now() const;
  EnvironmentResult<ShellProcessSnapshot> input_process_now(const std::string& process_id, const std::string& text,
                                                            bool close_stdin) const;
  EnvironmentResult<ShellProcessSnapshot> signal_process_now(const std::string& process_id, std::int32_t signal) const;
  EnvironmentResult<ShellProcessSnapshot> kill_process_now(const std::string& process_id) const;

  // The resolved path as the allowed root holding it and the names below, for the confined calls.
  EnvironmentResult<local_io::ConfinedPath> confined(const std::filesystem::path& resolved,
                                                     std::string_view requested) const;

  // EnvironmentProvider.
  std::string id() const override { return id_; }
  EnvironmentTask<std::string> read_text(std::string path) override;
  EnvironmentTask<std::string> read_bytes(std::string path, std::uint64_t offset,
                                          std::optional<std::uint64_t> length) override;
  EnvironmentTask<void> write_text(std::string path, std::string content) override;
  EnvironmentTask<void> create_dir(std::string path, bool parents) override;
  EnvironmentTask<void> delete_path(std::string path, bool recursive) override;
  EnvironmentTask<void> move_path(std::string src, std::string dst, bool overwrite) override;
  EnvironmentTask<void> copy_path(std::string src, std::string dst, bool overwrite) override;
  EnvironmentTask<std::string> write_scratch_file(std::string filename, std::string content) override;
  EnvironmentTask<FileStat> stat(std::string path) override;
  EnvironmentTask<std::vector<std::string>> list(std::string path) override;
  EnvironmentTask<FileListResult> list_with_options(std::string path, FileListOptions options) override;
  EnvironmentTask<std::vector<FileGlobMatch>> glob(std::string path, std::string pattern,
                                                   FileGlobOptions options) override;
  EnvironmentTask<std::vector<FileGrepMatch>> grep(std::string path, std::string pattern,
                                                   FileGrepOptions options) override;
  EnvironmentTask<ShellOutput> run_shell(ShellCommand command) override;
  EnvironmentTask<ShellOutput> run_program(ProgramCommand command) override;
  ShellReviewEnvironmentContext shell_review_context() const override;
  std::vector<std::string> path_match_candidates(const std::string& requested) const override;
  std::shared_ptr<ProcessShellProvider> process_shell_provider(std::shared_ptr<EnvironmentProvider> self) override;
  EnvironmentTask<std::optional<std::string>> render_environment_context() override;
  EnvironmentTask<EnvironmentState> export_state() override;

  // ProcessShellProvider.
  EnvironmentTask<ShellProcessSnapshot> start_process(ShellCommand command) override;
  EnvironmentTask<ShellProcessSnapshot> start_program(ProgramCommand command) override;
  EnvironmentTask<ShellProcessSnapshot> wait_process(std::string process_id, std::uint64_t timeout_seconds) override;
  EnvironmentTask<std::vector<ShellProcessSnapshot>> list_processes() override;
  EnvironmentTask<ShellProcessSnapshot> input_process(std::string process_id, std::string text,
                                                      bool close_stdin) override;
  EnvironmentTask<ShellProcessSnapshot> signal_process(std::string process_id, std::int32_t signal) override;
  EnvironmentTask<ShellProcessSnapshot> kill_process(std::string process_id) override;

 private:
  LocalEnvironmentProvider() = default;
  // The policy applied to where the path leads (links followed) as well as to the request.
  EnvironmentResult<void> check_resolved_policy(const std::filesystem::path& resolved, std::string_view requested,
                                                AccessMode mode) const;
};

}  // namespace quorvantis::environment
