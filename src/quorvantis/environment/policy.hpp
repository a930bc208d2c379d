#pragma once
// The access policy of a provider. It holds no defaults of its own: each provider fills it.

#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/environment/error.hpp"
#include "quorvantis/environment/types.hpp"

namespace quorvantis::environment {

enum class AccessMode { read, write };

struct FilePolicy {
  // Logical paths; empty means every path.
  std::vector<std::string> allowed_paths{};
  bool allow_read = false;
  bool allow_write = false;

  // The switch for the mode, then the path equal to an entry or below it (texts compared exactly).
  bool permits(std::string_view p, AccessMode mode) const;

  bool operator==(const FilePolicy&) const = default;
};

struct ShellPolicy {
  std::vector<std::string> allowed_programs{};
  // The shell switch.
  bool allow_shell = false;

  // The command gate every provider that runs commands applies before anything else. A shell
  // command needs the switch on and no allowed-program list (a shell could run anything); refused:
  // AccessDenied with the command text.
  EnvironmentResult<void> gate_shell(std::string_view command) const;
  // A program needs the switch on and, with a list, to be listed byte for byte (AccessDenied with
  // the display text) and to ask for no environment overrides (InvalidRequest).
  EnvironmentResult<void> gate_program(const ProgramCommand& command) const;

  bool operator==(const ShellPolicy&) const = default;
};

struct EnvironmentPolicy {
  FilePolicy file{};
  ShellPolicy shell{};

  bool operator==(const EnvironmentPolicy&) const = default;
};

}  // namespace quorvantis::environment
