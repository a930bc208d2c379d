#pragma once
// The access policy of a provider. It holds no defaults of its own: each provider fills it.

#include <string>
#include <string_view>
#include <vector>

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

  bool operator==(const ShellPolicy&) const = default;
};

struct EnvironmentPolicy {
  FilePolicy file{};
  ShellPolicy shell{};

  bool operator==(const EnvironmentPolicy&) const = default;
};

}  // namespace quorvantis::environment
