#pragma once
// The records environment operations take and return. Their JSON forms are JSON values (objects
// keep their keys in byte order); optional fields are left out when absent, maps and lists when
// empty.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::environment {

inline constexpr std::string_view kEnvironmentStateSchema = "quorvantis.environment.state";
inline constexpr std::uint32_t kEnvironmentStateVersion = 1;

struct FileStat {
  std::uint64_t size = 0;
  bool is_file = false;
  bool is_dir = false;
  // Whole seconds since the Unix epoch.
  std::optional<std::uint64_t> modified_unix_seconds{};

  bool operator==(const FileStat&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("size", &FileStat::size), field("is_file", &FileStat::is_file),
                           field("is_dir", &FileStat::is_dir),
                           field("modified_unix_seconds", &FileStat::modified_unix_seconds));
  }
};

struct FileListOptions {
  // An entry whose path contains any of these texts is dropped.
  std::vector<std::string> ignore_patterns{};
  // 0: no limit.
  std::uint64_t max_entries = 0;

  bool operator==(const FileListOptions&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("ignore_patterns", &FileListOptions::ignore_patterns).defaulted().skip_if_empty(),
                           field("max_entries", &FileListOptions::max_entries));
  }
};

struct FileListResult {
  std::vector<std::string> entries{};
  bool truncated = false;
  // Entries after ignore filtering, before the cut.
  std::uint64_t total_entries = 0;

  bool operator==(const FileListResult&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("entries", &FileListResult::entries),
                           field("truncated", &FileListResult::truncated),
                           field("total_entries", &FileListResult::total_entries));
  }
};

struct FileGlobOptions {
  // 0: no limit.
  std::uint64_t max_results = 0;
  bool include_hidden = false;
  bool include_ignored = false;

  // Described for conversions; no JSON form of its own.
  bool operator==(const FileGlobOptions&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using O = FileGlobOptions;
    return std::make_tuple(field("max_results", &O::max_results), field("include_hidden", &O::include_hidden),
                           field("include_ignored", &O::include_ignored));
  }
};

struct FileGlobMatch {
  std::string path{};

  bool operator==(const FileGlobMatch&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("path", &FileGlobMatch::path)); }
};

struct FileGrepOptions {
  // Glob selecting the files to search; absent means every file at any depth.
  std::optional<std::string> include{};
  std::uint64_t context_lines = 0;
  // The three limits: 0 means none.
  std::uint64_t max_results = 0;
  std::uint64_t max_matches_per_file = 0;
  std::uint64_t max_files = 0;
  bool include_hidden = false;
  bool include_ignored = false;

  bool operator==(const FileGrepOptions&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using O = FileGrepOptions;
    return std::make_tuple(field("include", &O::include), field("context_lines", &O::context_lines),
                           field("max_results", &O::max_results),
                           field("max_matches_per_file", &O::max_matches_per_file), field("max_files", &O::max_files),
                           field("include_hidden", &O::include_hidden), field("include_ignored", &O::include_ignored));
  }
};

struct FileGrepMatch {
  std::string path{};
  // Counting from 1.
  std::uint64_t line_number = 0;
  // Without its line terminator.
  std::string matching_line{};
  // The lines around the hit with their terminators, the matching line included.
  std::string context{};
  std::uint64_t context_start_line = 0;

  bool operator==(const FileGrepMatch&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using M = FileGrepMatch;
    return std::make_tuple(field("path", &M::path), field("line_number", &M::line_number),
                           field("matching_line", &M::matching_line), field("context", &M::context),
                           field("context_start_line", &M::context_start_line));
  }
};

struct ResourceRef {
  std::string id{};
  std::string uri{};
  base::JsonObject metadata{};

  bool operator==(const ResourceRef&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("id", &ResourceRef::id), field("uri", &ResourceRef::uri),
                           field("metadata", &ResourceRef::metadata).defaulted().skip_if_empty());
  }
};

struct ShellCommand {
  std::string command{};
  std::optional<std::uint64_t> timeout_seconds{};
  // A provider path; absent means the provider's default.
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> environment{};

  bool operator==(const ShellCommand&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = ShellCommand;
    return std::make_tuple(field("command", &C::command), field("timeout_seconds", &C::timeout_seconds),
                           field("cwd", &C::cwd), field("environment", &C::environment).defaulted().skip_if_empty());
  }
};

// One program started without a shell.
struct ProgramCommand {
  std::string program{};
  std::vector<std::string> args{};
  std::optional<std::uint64_t> timeout_seconds{};
  std::optional<std::string> cwd{};
  std::map<std::string, std::string> environment{};

  // The program and its arguments joined by single spaces, nothing quoted.
  std::string display_command() const;

  bool operator==(const ProgramCommand&) const = default;
};

struct ShellOutput {
  std::string stdout{};
  std::string stderr{};
  base::JsonObject metadata{};
  std::int32_t status = 0;

  bool operator==(const ShellOutput&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using O = ShellOutput;
    return std::make_tuple(field("stdout", &O::stdout), field("stderr", &O::stderr),
                           field("metadata", &O::metadata).defaulted().skip_if_empty(), field("status", &O::status));
  }
};

enum class ShellProcessStatus { running, completed, failed, killed };
BOOST_DESCRIBE_ENUM(ShellProcessStatus, running, completed, failed, killed)

struct ShellProcessSnapshot {
  std::string process_id{};
  std::string command{};
  std::string stdout{};
  std::string stderr{};
  std::optional<std::int32_t> return_code{};
  base::JsonObject metadata{};
  ShellProcessStatus status = ShellProcessStatus::running;

  bool operator==(const ShellProcessSnapshot&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = ShellProcessSnapshot;
    return std::make_tuple(field("process_id", &S::process_id), field("command", &S::command),
                           field("stdout", &S::stdout), field("stderr", &S::stderr),
                           field("return_code", &S::return_code),
                           field("metadata", &S::metadata).defaulted().skip_if_empty(), field("status", &S::status));
  }
};

// What the reviewer of shell commands is told, and what provider-visible absolute paths are judged
// against. Described for conversions; no JSON form of its own.
struct ShellReviewEnvironmentContext {
  std::vector<std::string> allowed_paths{};
  std::optional<std::string> default_cwd{};
  // An operating-system name such as "macos".
  std::optional<std::string> shell_platform{};
  std::optional<std::string> shell_executable{};

  bool operator==(const ShellReviewEnvironmentContext&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = ShellReviewEnvironmentContext;
    return std::make_tuple(field("allowed_paths", &C::allowed_paths), field("default_cwd", &C::default_cwd),
                           field("shell_platform", &C::shell_platform),
                           field("shell_executable", &C::shell_executable));
  }
};

enum class EnvironmentLifecycleCategory { session, run, ephemeral };
BOOST_DESCRIBE_ENUM(EnvironmentLifecycleCategory, session, run, ephemeral)

enum class EnvironmentLifecycleState { pending, preparing, ready, running, idle, stopped, failed };
BOOST_DESCRIBE_ENUM(EnvironmentLifecycleState, pending, preparing, ready, running, idle, stopped, failed)

struct EnvironmentLifecycleCapabilities {
  bool inspect = false;
  bool prepare = false;
  bool stop = false;
  bool cleanup_idle = false;

  bool operator==(const EnvironmentLifecycleCapabilities&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = EnvironmentLifecycleCapabilities;
    return std::make_tuple(field("inspect", &C::inspect), field("prepare", &C::prepare), field("stop", &C::stop),
                           field("cleanup_idle", &C::cleanup_idle));
  }
};

struct EnvironmentLifecycleSnapshot {
  std::string provider_id{};
  std::optional<std::string> environment_id{};
  std::optional<EnvironmentLifecycleCategory> category{};
  EnvironmentLifecycleState state = EnvironmentLifecycleState::ready;
  EnvironmentLifecycleCapabilities capabilities{};
  base::JsonObject metadata{};

  bool operator==(const EnvironmentLifecycleSnapshot&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = EnvironmentLifecycleSnapshot;
    return std::make_tuple(field("provider_id", &S::provider_id), field("environment_id", &S::environment_id),
                           field("category", &S::category), field("state", &S::state),
                           field("capabilities", &S::capabilities),
                           field("metadata", &S::metadata).defaulted().skip_if_empty());
  }
};

// The exported state of a provider, as run persistence stores it.
struct EnvironmentState {
  std::string provider_id{};
  std::vector<ResourceRef> resources{};
  std::vector<ShellProcessSnapshot> processes{};
  // Path to content, ordered by path.
  std::map<std::string, std::string> files{};
  base::JsonObject metadata{};

  // The state inside its versioned envelope ("quorvantis.environment.state", version 1); an empty
  // object if it cannot be encoded.
  base::Json to_json() const;

  bool operator==(const EnvironmentState&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = EnvironmentState;
    return std::make_tuple(field("provider_id", &S::provider_id),
                           field("resources", &S::resources).defaulted().skip_if_empty(),
                           field("processes", &S::processes).defaulted().skip_if_empty(),
                           field("files", &S::files).defaulted().skip_if_empty(),
                           field("metadata", &S::metadata).defaulted().skip_if_empty());
  }
};

// JSON forms of the written records.
base::Json to_json(const FileStat& value);
base::Json to_json(const FileListResult& value);
base::Json to_json(const FileGlobMatch& value);
base::Json to_json(const FileGrepMatch& value);
base::Json to_json(const ResourceRef& value);
base::Json to_json(const ShellCommand& value);
base::Json to_json(const ShellOutput& value);
base::Json to_json(const ShellProcessSnapshot& value);
base::Json to_json(const EnvironmentLifecycleCapabilities& value);
base::Json to_json(const EnvironmentLifecycleSnapshot& value);
base::Json to_json(const EnvironmentState& value);

// Readers of the read records: FileStat, ResourceRef, ShellOutput, ShellProcessSnapshot,
// EnvironmentLifecycleCapabilities, EnvironmentLifecycleSnapshot, EnvironmentState.
template <class T>
base::Decoded<T> from_json(const base::Json& json);

}  // namespace quorvantis::environment

QUORVANTIS_DECLARE_RECORD(quorvantis::environment::FileStat);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::FileListOptions);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::FileListResult);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::FileGlobMatch);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::FileGrepOptions);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::FileGrepMatch);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::ResourceRef);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::ShellCommand);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::ShellOutput);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::ShellProcessSnapshot);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::EnvironmentLifecycleCapabilities);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::EnvironmentLifecycleSnapshot);
QUORVANTIS_DECLARE_RECORD(quorvantis::environment::EnvironmentState);
