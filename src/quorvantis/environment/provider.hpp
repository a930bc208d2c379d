#pragma once
// The execution-environment interface every file, search and shell tool acts through. Providers
// are shared objects used from many tasks at once. Asynchronous operations do nothing until
// awaited and end in their result or an EnvironmentError; nothing throws past the interface.
// A caller keeps the provider alive until the operations it started have ended.
//
// Byte strings (read_bytes, scratch file contents) are held in std::string.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::environment {

template <class T>
using EnvironmentTask = boost::asio::awaitable<EnvironmentResult<T>>;

class ProcessShellProvider;

class EnvironmentProvider {
 public:
  virtual ~EnvironmentProvider() = default;

  virtual std::string id() const = 0;
  virtual EnvironmentTask<std::string> read_text(std::string path) = 0;
  // `length` absent: to the end of the file.
  virtual EnvironmentTask<std::string> read_bytes(std::string path, std::uint64_t offset,
                                                  std::optional<std::uint64_t> length) = 0;
  virtual EnvironmentTask<void> write_text(std::string path, std::string content) = 0;
  virtual EnvironmentTask<void> create_dir(std::string path, bool parents) = 0;
  virtual EnvironmentTask<void> delete_path(std::string path, bool recursive) = 0;
  virtual EnvironmentTask<void> move_path(std::string src, std::string dst, bool overwrite) = 0;
  virtual EnvironmentTask<void> copy_path(std::string src, std::string dst, bool overwrite) = 0;
  // Stores the content in the provider's scratch area and answers where it went.
  virtual EnvironmentTask<std::string> write_scratch_file(std::string filename, std::string content) = 0;
  virtual EnvironmentTask<FileStat> stat(std::string path) = 0;
  virtual EnvironmentTask<std::vector<std::string>> list(std::string path) = 0;
  // Default: `list`, ignore-filtered and cut.
  virtual EnvironmentTask<FileListResult> list_with_options(std::string path, FileListOptions options);
  // Default: the path with "\" folded, then its normalised form.
  virtual std::vector<std::string> path_match_candidates(const std::string& path) const;
  // Default: `list` matched against a compiled glob.
  virtual EnvironmentTask<std::vector<FileGlobMatch>> glob(std::string path, std::string pattern,
                                                           FileGlobOptions options);
  // Default: `glob` of the include pattern, `read_text` of each file, a line search.
  virtual EnvironmentTask<std::vector<FileGrepMatch>> grep(std::string path, std::string pattern,
                                                           FileGrepOptions options);
  virtual EnvironmentTask<ShellOutput> run_shell(ShellCommand command) = 0;
  // Default: refused.
  virtual EnvironmentTask<ShellOutput> run_program(ProgramCommand command);
  // The same object seen as a process provider, or none (the default).
  virtual std::shared_ptr<ProcessShellProvider> process_shell_provider(std::shared_ptr<EnvironmentProvider> self);
  // Default: the empty context.
  virtual ShellReviewEnvironmentContext shell_review_context() const;
  // The environment-context block; the providers of this component always answer a text.
  virtual EnvironmentTask<std::optional<std::string>> render_environment_context() = 0;
  // Default: always ready, inspect and prepare only.
  virtual EnvironmentTask<EnvironmentLifecycleSnapshot> inspect_lifecycle();
  // Default: the provider's own inspect_lifecycle.
  virtual EnvironmentTask<EnvironmentLifecycleSnapshot> prepare();
  // Default: refused.
  virtual EnvironmentTask<EnvironmentLifecycleSnapshot> stop();
  // Default: refused.
  virtual EnvironmentTask<EnvironmentLifecycleSnapshot> cleanup_idle();
  virtual EnvironmentTask<EnvironmentState> export_state() = 0;
};

// A provider with background processes.
class ProcessShellProvider : public EnvironmentProvider {
 public:
  virtual EnvironmentTask<ShellProcessSnapshot> start_process(ShellCommand command) = 0;
  // Default: refused.
  virtual EnvironmentTask<ShellProcessSnapshot> start_program(ProgramCommand command);
  virtual EnvironmentTask<ShellProcessSnapshot> wait_process(std::string process_id,
                                                             std::uint64_t timeout_seconds) = 0;
  virtual EnvironmentTask<std::vector<ShellProcessSnapshot>> list_processes() = 0;
  virtual EnvironmentTask<ShellProcessSnapshot> input_process(std::string process_id, std::string text,
                                                              bool close_stdin) = 0;
  virtual EnvironmentTask<ShellProcessSnapshot> signal_process(std::string process_id, std::int32_t signal) = 0;
  virtual EnvironmentTask<ShellProcessSnapshot> kill_process(std::string process_id) = 0;
};

// The snapshot of a provider that keeps the lifecycle defaults.
EnvironmentLifecycleSnapshot ready_lifecycle_snapshot(std::string provider_id);

}  // namespace quorvantis::environment
