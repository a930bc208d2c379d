#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test helpers of the web tools: a call context that reaches only loopback peers, pages of the shared
// loopback stub, and the standard output of a shell command, for the outside oracles (Node's URL
// parser, Python's decoders, `file`).

#include <cstdio>
#include <string>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/bundles/web/web_http.hpp"
#include "quorvantis/tools/tool.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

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

// Scripts the shared stub to answer `path` with the body, under the content type or with none.
inline void web_script(std::string_view path, std::string_view body, std::optional<std::string_view> content_type,
                       int status = 200) {
  base::Json answer = {{"status", status}, {"body_base64", base::base64_encode(body)}};
  if (content_type) {
    answer["headers"] = base::Json::array({base::Json::array({"Content-Type", *content_type})});
  } else {
    answer["no_content_type"] = true;
  }
  transport::testing::stub().script(path, base::Json::array({std::move(answer)}));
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
