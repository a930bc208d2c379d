#pragma once
// Test helpers of the web tools: a call context that reaches only loopback peers, and the standard
// output of a shell command, for the outside oracles (Node's URL parser, Python's decoders, `file`).

#include <cstdio>
#include <string>

#include "quorvantis/bundles/web/web_http.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::bundles::testing {

inline WebToolSettings web_loopback_settings() {
  WebToolSettings settings;
  settings.address_policy = WebAddressPolicy::loopback_only;
  return settings;
}

inline tools::ToolContext web_test_context(const WebToolSettings& settings = web_loopback_settings()) {
  tools::ToolContext context;
  context.dependencies.insert(settings);
  return context;
}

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
