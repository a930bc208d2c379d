#pragma once
// Helpers of the local provider's copy and move: they act on resolved host paths through the
// confined primitives of the provider's allowed roots.

#include <filesystem>
#include <string_view>

#include "quorvantis/environment/error.hpp"

namespace quorvantis::environment {
class LocalEnvironmentProvider;
}

namespace quorvantis::environment::local_io {

// Makes room for `d`: an existing destination is refused without `overwrite` ("destination already
// exists: {d}") and removed with everything below it with it; the missing parents are created.
EnvironmentResult<void> prepare_local_destination(const LocalEnvironmentProvider& provider,
                                                  const std::filesystem::path& d, bool overwrite,
                                                  std::string_view requested);

// Copies the directory tree `s` to `d` through descriptors: regular files (bytes and permission
// bits) and directories; links and special files are skipped, never followed.
EnvironmentResult<void> copy_local_dir(const LocalEnvironmentProvider& provider, const std::filesystem::path& s,
                                       const std::filesystem::path& d, std::string_view requested);

}  // namespace quorvantis::environment::local_io
