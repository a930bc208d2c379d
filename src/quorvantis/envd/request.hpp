#pragma once
// The params record of every envd method and the result records that are not environment records.
// Where an environment record travels as it is described, the protocol's name is that record.
// Requests go out as JSON values, so every object in them has its keys in ascending order; fields
// that are absent (optionals) or empty (where marked) are left out, every other one is written.
// File contents travel as arrays of numbers 0 to 255.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/envd/types.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::envd::request {

// File contents, one number per byte.
using Bytes = std::vector<std::uint8_t>;

// ---- Params ----

struct InitializeEnvdRequest {
  std::optional<core::ProtocolIdentity> protocol{};
  std::optional<std::string> client_name{};
  base::JsonObject metadata{};

  bool operator==(const InitializeEnvdRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = InitializeEnvdRequest;
    return std::make_tuple(field("protocol", &R::protocol), field("client_name", &R::client_name),
                           field("metadata", &R::metadata).defaulted().skip_if_empty());
  }
};

struct OpenEnvironmentRequest {
  std::optional<std::string> environment_id{};
  base::JsonObject metadata{};

  bool operator==(const OpenEnvironmentRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = OpenEnvironmentRequest;
    return std::make_tuple(field("environment_id", &R::environment_id),
                           field("metadata", &R::metadata).defaulted().skip_if_empty());
  }
};

// The environment id alone: state, prepare, stop, process list and snapshot.
struct EnvironmentRequest {
  std::string environment_id{};

  bool operator==(const EnvironmentRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = EnvironmentRequest;
    return std::make_tuple(field("environment_id", &R::environment_id));
  }
};

struct EnvironmentContextRequest {
  std::string environment_id{};

  bool operator==(const EnvironmentContextRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = EnvironmentContextRequest;
    return std::make_tuple(field("environment_id", &R::environment_id));
  }
};

struct ShellReviewContextRequest {
  std::string environment_id{};

  bool operator==(const ShellReviewContextRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ShellReviewContextRequest;
    return std::make_tuple(field("environment_id", &R::environment_id));
  }
};

struct CleanupIdleRequest {
  std::string environment_id{};
  std::optional<std::uint64_t> older_than_seconds{};

  bool operator==(const CleanupIdleRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = CleanupIdleRequest;
    return std::make_tuple(field("environment_id", &R::environment_id),
                           field("older_than_seconds", &R::older_than_seconds));
  }
};

struct FileReadRequest {
  std::string environment_id{};
  std::string path{};
  std::uint64_t offset = 0;
  std::optional<std::uint64_t> length{};
  types::FileReadMode mode = types::FileReadMode::text;

  bool operator==(const FileReadRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileReadRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("path", &R::path),
                           field("offset", &R::offset), field("length", &R::length), field("mode", &R::mode));
  }
};

struct FileWriteRequest {
  std::string environment_id{};
  std::string path{};
  Bytes bytes{};

  bool operator==(const FileWriteRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileWriteRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("path", &R::path),
                           field("bytes", &R::bytes));
  }
};

struct FileCreateDirRequest {
  std::string environment_id{};
  std::string path{};
  bool parents = false;

  bool operator==(const FileCreateDirRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileCreateDirRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("path", &R::path),
                           field("parents", &R::parents));
  }
};

struct FileDeleteRequest {
  std::string environment_id{};
  std::string path{};
  bool recursive = false;

  bool operator==(const FileDeleteRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileDeleteRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("path", &R::path),
                           field("recursive", &R::recursive));
  }
};

struct FileMoveRequest {
  std::string environment_id{};
  std::string src{};
  std::string dst{};
  bool overwrite = false;

  bool operator==(const FileMoveRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileMoveRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("src", &R::src),
                           field("dst", &R::dst), field("overwrite", &R::overwrite));
  }
};

struct FileCopyRequest {
  std::string environment_id{};
  std::string src{};
  std::string dst{};
  bool overwrite = false;

  bool operator==(const FileCopyRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileCopyRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("src", &R::src),
                           field("dst", &R::dst), field("overwrite", &R::overwrite));
  }
};

struct FileWriteScratchRequest {
  std::string environment_id{};
  std::string filename{};
  Bytes bytes{};

  bool operator==(const FileWriteScratchRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileWriteScratchRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("filename", &R::filename),
                           field("bytes", &R::bytes));
  }
};

struct FileStatRequest {
  std::string environment_id{};
  std::string path{};

  bool operator==(const FileStatRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileStatRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("path", &R::path));
  }
};

// The environment's own list options: their field list is the wire form.
using FileListOptions = environment::FileListOptions;

struct FileListRequest {
  std::string environment_id{};
  std::string path{};
  FileListOptions options{};

  bool operator==(const FileListRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileListRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("path", &R::path),
                           field("options", &R::options));
  }
};

// A wire record of its own: the protocol declares the limit last (the array form reads in that order),
// the environment's record first.
struct FileGlobOptions {
  bool include_hidden = false;
  bool include_ignored = false;
  std::uint64_t max_results = 0;

  bool operator==(const FileGlobOptions&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileGlobOptions;
    return std::make_tuple(field("include_hidden", &R::include_hidden),
                           field("include_ignored", &R::include_ignored),
                           field("max_results", &R::max_results));
  }
};

struct FileGlobRequest {
  std::string environment_id{};
  std::string path{};
  std::string pattern{};
  FileGlobOptions options{};

  bool operator==(const FileGlobRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileGlobRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("path", &R::path),
                           field("pattern", &R::pattern), field("options", &R::options));
  }
};

// The environment's own search options: their field list is the wire form.
using FileGrepOptions = environment::FileGrepOptions;

struct FileGrepRequest {
  std::string environment_id{};
  std::string path{};
  std::string pattern{};
  FileGrepOptions options{};

  bool operator==(const FileGrepRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileGrepRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("path", &R::path),
                           field("pattern", &R::pattern), field("options", &R::options));
  }
};

struct CommandRunRequest {
  std::string environment_id{};
  std::string command{};
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> environment{};

  bool operator==(const CommandRunRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = CommandRunRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("command", &R::command),
                           field("timeout_seconds", &R::timeout_seconds), field("cwd", &R::cwd),
                           field("environment", &R::environment).defaulted().skip_if_empty());
  }
};

struct ProcessStartRequest {
  std::string environment_id{};
  std::string command{};
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> environment{};

  bool operator==(const ProcessStartRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ProcessStartRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("command", &R::command),
                           field("timeout_seconds", &R::timeout_seconds), field("cwd", &R::cwd),
                           field("environment", &R::environment).defaulted().skip_if_empty());
  }
};

struct ProcessWaitRequest {
  std::string environment_id{};
  std::string process_id{};
  std::uint64_t timeout_seconds = 0;

  bool operator==(const ProcessWaitRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ProcessWaitRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("process_id", &R::process_id),
                           field("timeout_seconds", &R::timeout_seconds));
  }
};

struct ProcessInputRequest {
  std::string environment_id{};
  std::string process_id{};
  std::string text{};
  bool close_stdin = false;

  bool operator==(const ProcessInputRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ProcessInputRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("process_id", &R::process_id),
                           field("text", &R::text), field("close_stdin", &R::close_stdin));
  }
};

struct ProcessSignalRequest {
  std::string environment_id{};
  std::string process_id{};
  std::int32_t signal = 0;

  bool operator==(const ProcessSignalRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ProcessSignalRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("process_id", &R::process_id),
                           field("signal", &R::signal));
  }
};

struct ProcessKillRequest {
  std::string environment_id{};
  std::string process_id{};

  bool operator==(const ProcessKillRequest&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ProcessKillRequest;
    return std::make_tuple(field("environment_id", &R::environment_id), field("process_id", &R::process_id));
  }
};

// ---- Results ----

struct InitializeEnvdResult {
  core::ProtocolIdentity protocol{};
  std::string service_name{};
  base::JsonObject metadata{};

  bool operator==(const InitializeEnvdResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = InitializeEnvdResult;
    return std::make_tuple(field("protocol", &R::protocol), field("service_name", &R::service_name),
                           field("metadata", &R::metadata).defaulted());
  }
};

struct FileReadResult {
  Bytes bytes{};

  bool operator==(const FileReadResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileReadResult;
    return std::make_tuple(field("bytes", &R::bytes));
  }
};

struct FileWriteResult {
  std::uint64_t state_version = 0;
  std::string operation_id{};

  bool operator==(const FileWriteResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileWriteResult;
    return std::make_tuple(field("state_version", &R::state_version),
                           field("operation_id", &R::operation_id));
  }
};

struct MutationResult {
  std::uint64_t state_version = 0;
  std::string operation_id{};

  bool operator==(const MutationResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = MutationResult;
    return std::make_tuple(field("state_version", &R::state_version),
                           field("operation_id", &R::operation_id));
  }
};

struct FileWriteScratchResult {
  std::string path{};
  std::uint64_t state_version = 0;
  std::string operation_id{};

  bool operator==(const FileWriteScratchResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = FileWriteScratchResult;
    return std::make_tuple(field("path", &R::path), field("state_version", &R::state_version),
                           field("operation_id", &R::operation_id));
  }
};

// The results the environment records describe as they travel.
using FileStat = environment::FileStat;
using FileListResult = environment::FileListResult;
using FileGlobMatch = environment::FileGlobMatch;
using FileGrepMatch = environment::FileGrepMatch;

struct CommandRunResult {
  std::int32_t status = 0;
  std::string stdout{};
  std::string stderr{};
  base::JsonObject metadata{};
  std::uint64_t state_version = 0;
  std::string operation_id{};

  bool operator==(const CommandRunResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = CommandRunResult;
    return std::make_tuple(field("status", &R::status), field("stdout", &R::stdout),
                           field("stderr", &R::stderr), field("metadata", &R::metadata).defaulted(),
                           field("state_version", &R::state_version),
                           field("operation_id", &R::operation_id));
  }
};

struct ProcessListResult {
  std::vector<types::ProcessSnapshot> processes{};

  bool operator==(const ProcessListResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ProcessListResult;
    return std::make_tuple(field("processes", &R::processes));
  }
};

struct EnvironmentContextResult {
  std::optional<std::string> text{};

  bool operator==(const EnvironmentContextResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = EnvironmentContextResult;
    return std::make_tuple(field("text", &R::text));
  }
};

// A wire record of its own: the protocol declares the working directory first, the environment's
// record the allowed paths.
struct ShellReviewContextResult {
  std::optional<std::string> default_cwd{};
  std::vector<std::string> allowed_paths{};
  std::optional<std::string> shell_platform{};
  std::optional<std::string> shell_executable{};

  bool operator==(const ShellReviewContextResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = ShellReviewContextResult;
    return std::make_tuple(field("default_cwd", &R::default_cwd),
                           field("allowed_paths", &R::allowed_paths).defaulted(),
                           field("shell_platform", &R::shell_platform),
                           field("shell_executable", &R::shell_executable));
  }
};

}  // namespace quorvantis::envd::request

QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::InitializeEnvdRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::OpenEnvironmentRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::EnvironmentRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::EnvironmentContextRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::ShellReviewContextRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::CleanupIdleRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileReadRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileWriteRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileCreateDirRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileDeleteRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileMoveRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileCopyRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileWriteScratchRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileStatRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileListRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileGlobOptions);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileGlobRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileGrepRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::CommandRunRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::ProcessStartRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::ProcessWaitRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::ProcessInputRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::ProcessSignalRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::ProcessKillRequest);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::InitializeEnvdResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileReadResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileWriteResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::MutationResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::FileWriteScratchResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::CommandRunResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::ProcessListResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::EnvironmentContextResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::request::ShellReviewContextResult);
