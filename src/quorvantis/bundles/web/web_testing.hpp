#pragma once
// Test helper of the web tools: the standard output of a shell command, for the outside oracles
// (Node's URL parser, Python's decoders, `file`).

#include <cstdio>
#include <string>

namespace quorvantis::bundles::testing {

inline std::string web_test_shell(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) output += buffer;
  if (pipe) pclose(pipe);
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return output;
}

}  // namespace quorvantis::bundles::testing
