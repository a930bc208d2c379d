#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test hooks of the local provider: its process table written behind its back, and the seams of its
// file, listing, search and shell code (each runs in the library; a test sets it here).

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>

#include "quorvantis/environment/local/io.hpp"
#include "quorvantis/environment/local_process.hpp"
#include "quorvantis/environment/local_provider.hpp"

namespace quorvantis::environment {

namespace testing {

// The completion time of a finished entry.
inline EnvironmentResult<void> set_completed_at(const LocalEnvironmentProvider& provider,
                                                const std::string& process_id,
                                                std::chrono::steady_clock::time_point at) {
  auto table = lock_or_poisoned(provider.resources->processes);
  if (!table) return fail(std::move(table.error()));
  const auto it = (*table)->find(process_id);
  if (it == (*table)->end()) return fail(EnvironmentError::not_found(process_id));
  it->second->completed_at = at;
  return {};
}

// The entry's leader reaped behind the table's back (it must have exited).
inline EnvironmentResult<void> reap_leader(const LocalEnvironmentProvider& provider,
                                           const std::string& process_id) {
  auto table = lock_or_poisoned(provider.resources->processes);
  if (!table) return fail(std::move(table.error()));
  const auto it = (*table)->find(process_id);
  if (it == (*table)->end()) return fail(EnvironmentError::not_found(process_id));
  int raw = 0;
  while (::waitpid(it->second->child.pid(), &raw, 0) < 0) {
    if (errno != EINTR) return fail(EnvironmentError::provider_failed(local_io::os_error_text(errno)));
  }
  return {};
}

}  // namespace testing

namespace local_io::testing {
// Runs between the resolvers' checks and the confined call (a test swaps links in there).
void set_use_hook(std::function<void()> hook);
// Makes the openat walk stand in for openat2.
void force_walk_fallback(bool on);
}  // namespace local_io::testing

namespace file_tree::testing {
// Runs after a directory is read and before its entries' types are read.
void set_after_read_hook(std::function<void()> hook);
}  // namespace file_tree::testing

namespace search::testing {
// Runs after a directory is read and before its entries are examined (a test removes one there).
void set_after_read_hook(std::function<void()> hook);
}  // namespace search::testing

namespace shell::testing {
// The next reader threads fail to start.
void fail_reader_start(bool on);
// The next reader reads fail with this errno (0: off).
void fail_reader_reads(int error_number);
}  // namespace shell::testing

}  // namespace quorvantis::environment
