#pragma once
// An execution environment that lives only in memory (tests, sandboxed runs, composite mounts):
// text files, byte files, directories, resources, canned command outputs and simulated processes.
// Nothing touches the host.
//
// Keys are logical paths relative to the environment root in their normalised form: every
// operation normalises the requested path first and refuses what the normalisation refuses, so
// ./a.txt and a.txt are one key and "../x" never becomes one. A path names a directory when it is an
// explicit directory or some file or directory key lies below it (an implied directory).
//
// Each collection has its own mutex, held for one step at a time; a task that fails while holding
// one poisons it, and later operations answer the poisoned-lock error.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorvantis/base/poisonable_mutex.hpp"
#include "quorvantis/environment/policy.hpp"
#include "quorvantis/environment/provider.hpp"

namespace quorvantis::environment {

class VirtualEnvironmentProvider : public ProcessShellProvider {
 public:
  static constexpr std::string_view kDefaultId = "virtual";

  static VirtualEnvironmentProvider create(std::string id = std::string(kDefaultId));

  // Builders: a poisoned collection makes them skip their insertion.
  VirtualEnvironmentProvider with_file(std::string_view path, std::string content) &&;
  VirtualEnvironmentProvider with_shell_output(std::string command, ShellOutput output) &&;
  EnvironmentResult<VirtualEnvironmentProvider> with_scratch_namespace(std::string_view ns) &&;
  VirtualEnvironmentProvider with_resource(ResourceRef resource) &&;

  const EnvironmentPolicy& policy() const { return policy_; }

  // Helpers shared with the listing, command and process operations.
  EnvironmentResult<std::vector<std::string>> all_file_keys() const;
  EnvironmentResult<std::vector<std::string>> all_dir_keys() const;
  EnvironmentResult<bool> path_exists_unchecked(std::string_view path) const;
  EnvironmentResult<void> ensure_virtual_destination(std::string_view source, std::string_view destination,
                                                     bool overwrite) const;
  EnvironmentResult<void> insert_directory_ancestors(std::string_view path) const;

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
  EnvironmentTask<ShellOutput> run_shell(ShellCommand command) override;
  EnvironmentTask<ShellOutput> run_program(ProgramCommand command) override;
  std::shared_ptr<ProcessShellProvider> process_shell_provider(std::shared_ptr<EnvironmentProvider> self) override;
  ShellReviewEnvironmentContext shell_review_context() const override;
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

  // The synchronous bodies of the file operations (they complete at once).
  EnvironmentResult<std::string> read_text_now(std::string_view path) const;
  EnvironmentResult<std::string> read_bytes_now(std::string_view path, std::uint64_t offset,
                                                std::optional<std::uint64_t> length) const;
  EnvironmentResult<void> write_text_now(std::string_view path, std::string content) const;
  EnvironmentResult<void> create_dir_now(std::string_view path, bool parents) const;
  EnvironmentResult<void> delete_path_now(std::string_view path, bool recursive) const;
  EnvironmentResult<void> copy_path_now(std::string_view source, std::string_view destination, bool overwrite) const;
  EnvironmentResult<void> move_path_now(std::string_view source, std::string_view destination, bool overwrite) const;
  EnvironmentResult<std::string> write_scratch_file_now(std::string_view filename, std::string content) const;
  EnvironmentResult<FileStat> stat_now(std::string_view path) const;
  EnvironmentResult<EnvironmentState> export_state_now() const;
  EnvironmentResult<std::vector<std::string>> list_now(std::string_view path) const;
  EnvironmentResult<FileListResult> list_with_options_now(std::string_view path, const FileListOptions& options) const;
  EnvironmentResult<std::vector<FileGlobMatch>> glob_now(std::string_view path, std::string_view pattern,
                                                         const FileGlobOptions& options) const;
  EnvironmentResult<ShellOutput> run_shell_now(const ShellCommand& command) const;
  EnvironmentResult<ShellOutput> run_program_now(const ProgramCommand& command) const;
  EnvironmentResult<std::string> render_environment_context_now() const;

  // The synchronous bodies of the process operations.
  EnvironmentResult<ShellProcessSnapshot> start_process_now(const ShellCommand& command) const;
  EnvironmentResult<ShellProcessSnapshot> start_program_now(const ProgramCommand& command) const;
  EnvironmentResult<ShellProcessSnapshot> wait_process_now(std::string_view process_id) const;
  EnvironmentResult<std::vector<ShellProcessSnapshot>> list_processes_now() const;
  EnvironmentResult<ShellProcessSnapshot> input_process_now(std::string_view process_id, std::string text,
                                                            bool close_stdin) const;
  EnvironmentResult<ShellProcessSnapshot> signal_process_now(std::string_view process_id, std::int32_t signal) const;
  EnvironmentResult<ShellProcessSnapshot> kill_process_now(std::string_view process_id) const;
  // Records a new running process under the next free number; counting and inserting happen under
  // one holding of the mutex, so concurrent starts get distinct ids.
  EnvironmentResult<ShellProcessSnapshot> insert_virtual_process(std::string command, base::JsonObject metadata) const;

 private:
  friend struct VirtualProviderTesting;
  VirtualEnvironmentProvider() = default;
  EnvironmentResult<void> check(std::string_view path, AccessMode mode) const;

  std::string id_;
  EnvironmentPolicy policy_;
  std::optional<std::string> scratch_namespace_;

 public:
  // The collections, shared by copies of the provider.
  std::shared_ptr<base::PoisonableMutex<std::map<std::string, std::string>>> text_files;
  std::shared_ptr<base::PoisonableMutex<std::map<std::string, std::string>>> byte_files;
  std::shared_ptr<base::PoisonableMutex<std::set<std::string>>> directories;
  std::shared_ptr<base::PoisonableMutex<std::map<std::string, ShellOutput>>> shell_outputs;
  std::shared_ptr<base::PoisonableMutex<std::map<std::string, ShellProcessSnapshot>>> processes;
  std::shared_ptr<base::PoisonableMutex<std::vector<ResourceRef>>> resources;
};

}  // namespace quorvantis::environment
