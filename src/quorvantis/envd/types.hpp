#pragma once
// The environment records of the envd protocol: descriptors, mounts, resources, processes,
// operations, effects and snapshots, with their enumerations (written as lower-case strings).
// Readers ignore unknown keys and accept the array-of-fields form; metadata maps and lists missing
// from a reply read as empty.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::envd::types {

enum class EnvironmentStatus { pending, preparing, ready, running, idle, stopped, failed, open, closed };
BOOST_DESCRIBE_ENUM(EnvironmentStatus, pending, preparing, ready, running, idle, stopped, failed, open, closed)

enum class EnvironmentCapability {
  files,
  shell,
  processes,
  snapshots,
  context_summary,
  lifecycle_inspect,
  lifecycle_prepare,
  lifecycle_stop,
  lifecycle_cleanup_idle,
};
BOOST_DESCRIBE_ENUM(EnvironmentCapability, files, shell, processes, snapshots, context_summary, lifecycle_inspect,
                    lifecycle_prepare, lifecycle_stop, lifecycle_cleanup_idle)

enum class MountMode { read_only, read_write };
BOOST_DESCRIBE_ENUM(MountMode, read_only, read_write)

enum class MountStatus { ready, failed };
BOOST_DESCRIBE_ENUM(MountStatus, ready, failed)

// The environment's own process status: the same four values, written the same way.
using ProcessStatus = environment::ShellProcessStatus;

enum class FileReadMode { text, bytes };
BOOST_DESCRIBE_ENUM(FileReadMode, text, bytes)

struct EnvironmentCapabilities {
  std::vector<EnvironmentCapability> features{};

  bool operator==(const EnvironmentCapabilities&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("features", &EnvironmentCapabilities::features).defaulted());
  }
};

struct EnvironmentDescriptor {
  std::string environment_id{};
  std::string kind{};
  std::string store{};
  EnvironmentStatus status = EnvironmentStatus::pending;
  std::uint64_t state_version = 0;
  std::uint64_t policy_revision = 0;
  EnvironmentCapabilities capabilities{};
  base::JsonObject metadata{};

  bool operator==(const EnvironmentDescriptor&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using D = EnvironmentDescriptor;
    return std::make_tuple(field("environment_id", &D::environment_id), field("kind", &D::kind),
                           field("store", &D::store), field("status", &D::status),
                           field("state_version", &D::state_version), field("policy_revision", &D::policy_revision),
                           field("capabilities", &D::capabilities), field("metadata", &D::metadata).defaulted());
  }
};

struct MountBackendDescriptor {
  std::string kind{};
  base::JsonObject metadata{};

  bool operator==(const MountBackendDescriptor&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using B = MountBackendDescriptor;
    return std::make_tuple(field("kind", &B::kind), field("metadata", &B::metadata).defaulted());
  }
};

struct MountDescriptor {
  std::string mount_id{};
  std::string root{};
  MountMode mode = MountMode::read_only;
  MountBackendDescriptor backend{};
  std::uint64_t generation = 0;
  MountStatus status = MountStatus::ready;

  bool operator==(const MountDescriptor&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using M = MountDescriptor;
    return std::make_tuple(field("mount_id", &M::mount_id), field("root", &M::root), field("mode", &M::mode),
                           field("backend", &M::backend), field("generation", &M::generation),
                           field("status", &M::status));
  }
};

// A wire record of its own: the protocol writes an empty metadata map, the environment leaves it out.
struct ResourceRef {
  std::string id{};
  std::string uri{};
  base::JsonObject metadata{};

  bool operator==(const ResourceRef&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("id", &ResourceRef::id), field("uri", &ResourceRef::uri),
                           field("metadata", &ResourceRef::metadata).defaulted());
  }
};

// A wire record of its own: the protocol declares the status third and writes an empty metadata
// map; the environment declares the status last and leaves an empty map out.
struct ProcessSnapshot {
  std::string process_id{};
  std::string command{};
  ProcessStatus status = ProcessStatus::running;
  std::string stdout{};
  std::string stderr{};
  std::optional<std::int32_t> return_code{};
  base::JsonObject metadata{};

  bool operator==(const ProcessSnapshot&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = ProcessSnapshot;
    return std::make_tuple(field("process_id", &P::process_id), field("command", &P::command),
                           field("status", &P::status), field("stdout", &P::stdout), field("stderr", &P::stderr),
                           field("return_code", &P::return_code), field("metadata", &P::metadata).defaulted());
  }
};

// One mutating call a service recorded.
struct OperationRecord {
  std::string operation_id{};
  std::string kind{};
  std::uint64_t state_version = 0;
  base::JsonObject metadata{};

  bool operator==(const OperationRecord&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using O = OperationRecord;
    return std::make_tuple(field("operation_id", &O::operation_id), field("kind", &O::kind),
                           field("state_version", &O::state_version), field("metadata", &O::metadata).defaulted());
  }
};

// One effect of a recorded operation.
struct EffectRecord {
  std::string effect_id{};
  std::string operation_id{};
  std::string kind{};
  base::JsonObject metadata{};

  bool operator==(const EffectRecord&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = EffectRecord;
    return std::make_tuple(field("effect_id", &E::effect_id), field("operation_id", &E::operation_id),
                           field("kind", &E::kind), field("metadata", &E::metadata).defaulted());
  }
};

// The exported state of one environment.
struct EnvironmentStateSnapshot {
  EnvironmentDescriptor descriptor{};
  std::vector<MountDescriptor> mounts{};
  std::vector<ResourceRef> resources{};
  std::vector<ProcessSnapshot> processes{};
  std::vector<OperationRecord> operations{};
  std::vector<EffectRecord> effects{};
  base::JsonObject metadata{};

  bool operator==(const EnvironmentStateSnapshot&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = EnvironmentStateSnapshot;
    return std::make_tuple(field("descriptor", &S::descriptor), field("mounts", &S::mounts),
                           field("resources", &S::resources).defaulted(),
                           field("processes", &S::processes).defaulted(),
                           field("operations", &S::operations).defaulted(), field("effects", &S::effects).defaulted(),
                           field("metadata", &S::metadata).defaulted());
  }
};

}  // namespace quorvantis::envd::types

QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::EnvironmentCapabilities);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::EnvironmentDescriptor);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::MountBackendDescriptor);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::MountDescriptor);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::ResourceRef);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::ProcessSnapshot);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::OperationRecord);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::EffectRecord);
QUORVANTIS_DECLARE_RECORD(quorvantis::envd::types::EnvironmentStateSnapshot);
