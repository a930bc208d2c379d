#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// For tests of what a forked child finds: runs a check in a child of this process and tells how the
// child ended. An alarm bounds the child's life, so a child that hangs fails the test instead of
// holding it up.

#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace quorvantis::async {

inline constexpr unsigned kForkedChildSeconds = 60;

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer ends a child forked from a process with threads once the child starts one.
inline constexpr bool kForkedChildrenStartThreads = false;
#else
inline constexpr bool kForkedChildrenStartThreads = true;
#endif

// Forks; the child exits 0 when `check()` answers true, 1 when it answers false, 2 when it throws
// (the child must never unwind into its parent's frames). Returns once the child has ended: success
// when it exited 0.
template <typename Check>
::testing::AssertionResult passes_in_forked_child(Check&& check) {
  const pid_t child = ::fork();
  if (child < 0) return ::testing::AssertionFailure() << "fork failed";
  if (child == 0) {
    ::alarm(kForkedChildSeconds);
    int code = 2;
    try {
      code = check() ? 0 : 1;
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return ::testing::AssertionFailure() << "waitpid failed";
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return ::testing::AssertionSuccess();
  if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "child ended by signal " << WTERMSIG(status);
  return ::testing::AssertionFailure() << "child exited " << WEXITSTATUS(status);
}

}  // namespace quorvantis::async
