#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Python's standard library as an outside judge of the bytes envd code writes: a script reads a
// file of our output and prints its verdict.

#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>

#include "quorvantis/base/scratch_testing.hpp"

namespace quorvantis::envd::testing {

// Runs `script` with the path of a file holding `input` as its one argument; returns what it
// printed. Throws when Python cannot be started or fails: the oracle must not pass by silence.
inline std::string run_python_oracle(const std::string& script, const std::string& input) {
  const base::testing::ScratchDir scratch("envd-oracle");
  const auto script_path = scratch.path() / "oracle.py";
  const auto input_path = scratch.path() / "input";
  std::ofstream(script_path, std::ios::binary) << script;
  std::ofstream(input_path, std::ios::binary) << input;
  const std::string command =
      std::string(QUORVANTIS_TEST_PYTHON) + " " + script_path.string() + " " + input_path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot start python");
  std::string output;
  char buffer[4096];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  if (const int status = ::pclose(pipe); status != 0) {
    throw std::runtime_error("python oracle failed (" + std::to_string(status) + "): " + output);
  }
  return output;
}

// Prints "sorted" when every object of the JSON file has its keys in ascending order, else the
// lists of keys that are not.
inline constexpr const char* kSortedKeysScript =
    "import json,sys\n"
    "bad=[]\n"
    "def hook(pairs):\n"
    "    keys=[k for k,_ in pairs]\n"
    "    if keys!=sorted(keys): bad.append(keys)\n"
    "    return dict(pairs)\n"
    "json.load(open(sys.argv[1],encoding='utf-8'),object_pairs_hook=hook)\n"
    "print('sorted' if not bad else bad)\n";

}  // namespace quorvantis::envd::testing
