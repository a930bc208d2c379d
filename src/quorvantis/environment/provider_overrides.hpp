#pragma once
// The override list of a provider that implements every operation of both environment interfaces.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/environment/provider.hpp"

// Declares, in a class of namespace quorvantis::environment (or one nested in it) that derives from
// ProcessShellProvider and implements every operation of both interfaces, the override of each but
// `id`: one list for such providers to keep in step with the interfaces.
#define QUORVANTIS_PROCESS_SHELL_PROVIDER_OVERRIDES                                                           \
  EnvironmentTask<std::string> read_text(std::string path) override;                                          \
  EnvironmentTask<std::string> read_bytes(std::string path, std::uint64_t offset,                             \
                                          std::optional<std::uint64_t> length) override;                      \
  EnvironmentTask<void> write_text(std::string path, std::string content) override;                           \
  EnvironmentTask<void> create_dir(std::string path, bool parents) override;                                  \
  EnvironmentTask<void> delete_path(std::string path, bool recursive) override;                               \
  EnvironmentTask<void> move_path(std::string src, std::string dst, bool overwrite) override;                 \
  EnvironmentTask<void> copy_path(std::string src, std::string dst, bool overwrite) override;                 \
  EnvironmentTask<std::string> write_scratch_file(std::string filename, std::string content) override;        \
  EnvironmentTask<FileStat> stat(std::string path) override;                                                  \
  EnvironmentTask<std::vector<std::string>> list(std::string path) override;                                  \
  EnvironmentTask<FileListResult> list_with_options(std::string path, FileListOptions options) override;      \
  std::vector<std::string> path_match_candidates(const std::string& path) const override;                     \
  EnvironmentTask<std::vector<FileGlobMatch>> glob(std::string path, std::string pattern,                     \
                                                   FileGlobOptions options) override;                         \
  EnvironmentTask<std::vector<FileGrepMatch>> grep(std::string path, std::string pattern,                     \
                                                   FileGrepOptions options) override;                         \
  EnvironmentTask<ShellOutput> run_shell(ShellCommand command) override;                                      \
  EnvironmentTask<ShellOutput> run_program(ProgramCommand command) override;                                  \
  std::shared_ptr<ProcessShellProvider> process_shell_provider(std::shared_ptr<EnvironmentProvider> self)     \
      override;                                                                                               \
  ShellReviewEnvironmentContext shell_review_context() const override;                                        \
  EnvironmentTask<std::optional<std::string>> render_environment_context() override;                          \
  EnvironmentTask<EnvironmentLifecycleSnapshot> inspect_lifecycle() override;                                 \
  EnvironmentTask<EnvironmentLifecycleSnapshot> prepare() override;                                           \
  EnvironmentTask<EnvironmentLifecycleSnapshot> stop() override;                                              \
  EnvironmentTask<EnvironmentLifecycleSnapshot> cleanup_idle() override;                                      \
  EnvironmentTask<EnvironmentState> export_state() override;                                                  \
  EnvironmentTask<ShellProcessSnapshot> start_process(ShellCommand command) override;                         \
  EnvironmentTask<ShellProcessSnapshot> start_program(ProgramCommand command) override;                       \
  EnvironmentTask<ShellProcessSnapshot> wait_process(std::string process_id, std::uint64_t timeout_seconds)   \
      override;                                                                                               \
  EnvironmentTask<std::vector<ShellProcessSnapshot>> list_processes() override;                               \
  EnvironmentTask<ShellProcessSnapshot> input_process(std::string process_id, std::string text,               \
                                                      bool close_stdin) override;                             \
  EnvironmentTask<ShellProcessSnapshot> signal_process(std::string process_id, std::int32_t signal) override; \
  EnvironmentTask<ShellProcessSnapshot> kill_process(std::string process_id) override
