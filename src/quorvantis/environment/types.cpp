#include "quorvantis/environment/types.hpp"

#include <exception>

#include "quorvantis/core/protocol.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::environment {

std::string ProgramCommand::display_command() const {
  std::string out = program;
  for (const auto& arg : args) {
    out += ' ';
    out += arg;
  }
  return out;
}

base::Json EnvironmentState::to_json() const {
  try {
    return core::to_versioned_value(kEnvironmentStateSchema, kEnvironmentStateVersion, *this);
  } catch (const std::exception&) {
    return base::Json::object();
  }
}

base::Json to_json(const FileStat& value) { return base::to_json(value); }
base::Json to_json(const FileListResult& value) { return base::to_json(value); }
base::Json to_json(const FileGlobMatch& value) { return base::to_json(value); }
base::Json to_json(const FileGrepMatch& value) { return base::to_json(value); }
base::Json to_json(const ResourceRef& value) { return base::to_json(value); }
base::Json to_json(const ShellCommand& value) { return base::to_json(value); }
base::Json to_json(const ShellOutput& value) { return base::to_json(value); }
base::Json to_json(const ShellProcessSnapshot& value) { return base::to_json(value); }
base::Json to_json(const EnvironmentLifecycleCapabilities& value) { return base::to_json(value); }
base::Json to_json(const EnvironmentLifecycleSnapshot& value) { return base::to_json(value); }
base::Json to_json(const EnvironmentState& value) { return base::to_json(value); }

template <class T>
base::Decoded<T> from_json(const base::Json& json) {
  return base::from_json<T>(json);
}

template base::Decoded<FileStat> from_json<FileStat>(const base::Json&);
template base::Decoded<ResourceRef> from_json<ResourceRef>(const base::Json&);
template base::Decoded<ShellOutput> from_json<ShellOutput>(const base::Json&);
template base::Decoded<ShellProcessSnapshot> from_json<ShellProcessSnapshot>(const base::Json&);
template base::Decoded<EnvironmentLifecycleCapabilities> from_json<EnvironmentLifecycleCapabilities>(
    const base::Json&);
template base::Decoded<EnvironmentLifecycleSnapshot> from_json<EnvironmentLifecycleSnapshot>(const base::Json&);
template base::Decoded<EnvironmentState> from_json<EnvironmentState>(const base::Json&);

}  // namespace quorvantis::environment

QUORVANTIS_DEFINE_RECORD(quorvantis::environment::FileStat);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::FileListOptions);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::FileListResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::FileGlobMatch);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::FileGrepOptions);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::FileGrepMatch);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::ResourceRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::ShellCommand);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::ShellOutput);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::ShellProcessSnapshot);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::EnvironmentLifecycleCapabilities);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::EnvironmentLifecycleSnapshot);
QUORVANTIS_DEFINE_RECORD(quorvantis::environment::EnvironmentState);
