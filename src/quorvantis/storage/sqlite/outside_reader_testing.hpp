#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test helpers of the storage tests: a scratch directory and the `sqlite3` command-line tool, the
// outside reader of the store's files.

#include <cstdio>
#include <stdexcept>
#include <string>

#include "quorvantis/base/scratch_testing.hpp"

namespace quorvantis::storage::testing {

// The base scratch directory, named for the storage tests, with the path of a file in it.
class ScratchDir : public base::testing::ScratchDir {
 public:
  ScratchDir() : base::testing::ScratchDir("quorvantis-storage") {}

  std::string file(const std::string& name) const { return (path() / name).string(); }
};

namespace detail {

inline void write_text_file(const std::string& path, const std::string& text) {
  if (auto* out = std::fopen(path.c_str(), "w")) {
    std::fputs(text.c_str(), out);
    std::fclose(out);
  }
}

// Runs a shell command and returns what it printed; throws when it fails.
inline std::string run_tool(const std::string& command, const std::string& tool) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start the " + tool + " tool");
  std::string output;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status != 0) throw std::runtime_error(tool + " tool failed (" + std::to_string(status) + "): " + output);
  return output;
}

}  // namespace detail

// Runs `sqlite3 <database>` with `script` on its standard input and returns what it printed.
// Throws when the tool is missing or fails: tests that need it must fail, not skip.
inline std::string sqlite3_tool(const std::string& database, const std::string& script) {
  const ScratchDir scratch;
  const auto input = scratch.file("script.sql");
  detail::write_text_file(input, script);
  return detail::run_tool("sqlite3 -batch '" + database + "' < '" + input + "' 2>&1", "sqlite3");
}

// Runs the Python `script` with the path of a file holding `input` as its one argument, an
// independent recomputation of what the store wrote; returns what it printed, throws on failure.
inline std::string python3_tool(const std::string& script, const std::string& input) {
  const ScratchDir scratch;
  const auto script_path = scratch.file("check.py");
  const auto input_path = scratch.file("input.json");
  detail::write_text_file(script_path, script);
  detail::write_text_file(input_path, input);
  return detail::run_tool("python3 '" + script_path + "' '" + input_path + "' 2>&1", "python3");
}

}  // namespace quorvantis::storage::testing
