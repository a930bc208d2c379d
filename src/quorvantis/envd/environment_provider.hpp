#pragma once
// An environment whose files, commands and processes live behind an environment daemon: each
// operation is forwarded to a shared EnvdService for one fixed daemon environment, its result
// converted to the environment's records and its EnvdError to the EnvironmentError of the same
// kind. The provider decides nothing of its own: it normalises no path it forwards and applies no
// limit, retry or timeout. Fields never change after construction, so it is shared freely.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quorvantis/envd/service.hpp"
#include "quorvantis/environment/provider.hpp"

namespace quorvantis::envd {

// The provider id of a daemon environment when none is chosen: "envd:{environment id}".
inline constexpr std::string_view kEnvdProviderIdFormat = "envd:{}";

class EnvdEnvironmentProvider final : public environment::ProcessShellProvider {
 public:
  // Nothing is exchanged with the daemon here. A provider id replaces the default unchecked (an
  // empty one too); a review context is what the reviewer of shell commands is told.
  static EnvdEnvironmentProvider create(std::shared_ptr<EnvdService> service, std::string environment_id,
                                        std::optional<std::string> provider_id = std::nullopt,
                                        std::optional<environment::ShellReviewEnvironmentContext> review_context =
                                            std::nullopt);

  EnvdEnvironmentProvider with_shell_review_context(environment::ShellReviewEnvironmentContext context) &&;

  const std::string& environment_id() const { return environment_id_; }

  // The lifecycle of the daemon's descriptor as this provider reports it.
  environment::EnvironmentLifecycleSnapshot lifecycle_snapshot_from_descriptor(
      types::EnvironmentDescriptor descriptor) const;

  std::string id() const override { return id_; }
  environment::EnvironmentTask<std::string> read_text(std::string path) override;
  environment::EnvironmentTask<std::string> read_bytes(std::string path, std::uint64_t offset,
                                                       std::optional<std::uint64_t> length) override;
  environment::EnvironmentTask<void> write_text(std::string path, std::string content) override;
  environment::EnvironmentTask<void> create_dir(std::string path, bool parents) override;
  environment::EnvironmentTask<void> delete_path(std::string path, bool recursive) override;
  environment::EnvironmentTask<void> move_path(std::string src, std::string dst, bool overwrite) override;
  environment::EnvironmentTask<void> copy_path(std::string src, std::string dst, bool overwrite) override;
  environment::EnvironmentTask<std::string> write_scratch_file(std::string filename, std::string content) override;
  environment::EnvironmentTask<environment::FileStat> stat(std::string path) override;
  environment::EnvironmentTask<std::vector<std::string>> list(std::string path) override;
  environment::EnvironmentTask<environment::FileListResult> list_with_options(
      std::string path, environment::FileListOptions options) override;
  std::vector<std::string> path_match_candidates(const std::string& path) const override;
  environment::EnvironmentTask<std::vector<environment::FileGlobMatch>> glob(
      std::string path, std::string pattern, environment::FileGlobOptions options) override;
  environment::EnvironmentTask<std::vector<environment::FileGrepMatch>> grep(
      std::string path, std::string pattern, environment::FileGrepOptions options) override;
  environment::EnvironmentTask<environment::ShellOutput> run_shell(environment::ShellCommand command) override;
  // Always this provider.
  std::shared_ptr<environment::ProcessShellProvider> process_shell_provider(
      std::shared_ptr<environment::EnvironmentProvider> self) override;
  environment::ShellReviewEnvironmentContext shell_review_context() const override { return review_context_; }
  environment::EnvironmentTask<std::optional<std::string>> render_environment_context() override;
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> inspect_lifecycle() override;
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> prepare() override;
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> stop() override;
  environment::EnvironmentTask<environment::EnvironmentLifecycleSnapshot> cleanup_idle() override;
  // The daemon's "provider_state" when its snapshot carries one, else a state built from the
  // snapshot; either way with the daemon's facts under "envd_" keys.
  environment::EnvironmentTask<environment::EnvironmentState> export_state() override;

  environment::EnvironmentTask<environment::ShellProcessSnapshot> start_process(
      environment::ShellCommand command) override;
  environment::EnvironmentTask<environment::ShellProcessSnapshot> wait_process(std::string process_id,
                                                                               std::uint64_t timeout_seconds) override;
  environment::EnvironmentTask<std::vector<environment::ShellProcessSnapshot>> list_processes() override;
  environment::EnvironmentTask<environment::ShellProcessSnapshot> input_process(std::string process_id,
                                                                                std::string text,
                                                                                bool close_stdin) override;
  environment::EnvironmentTask<environment::ShellProcessSnapshot> signal_process(std::string process_id,
                                                                                 std::int32_t signal) override;
  environment::EnvironmentTask<environment::ShellProcessSnapshot> kill_process(std::string process_id) override;

 private:
  EnvdEnvironmentProvider(std::string id, std::string environment_id, std::shared_ptr<EnvdService> service)
      : id_(std::move(id)), environment_id_(std::move(environment_id)), service_(std::move(service)) {}

  std::string id_;
  std::string environment_id_;
  environment::ShellReviewEnvironmentContext review_context_{};
  std::shared_ptr<EnvdService> service_;
};

}  // namespace quorvantis::envd
