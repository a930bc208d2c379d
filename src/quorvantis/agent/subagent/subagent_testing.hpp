#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Fixtures of the subagent tests: the golden texts under tests/data/subagent, read byte for byte,
// and a handler for tools whose definitions are tested without calling them.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/subagent/supervisor/supervisor.hpp"
#include "quorvantis/agent/subagent/tool_definitions.hpp"
#include "quorvantis/async/block_on.hpp"

namespace quorvantis::agent::subagent::test_support {

inline std::string subagent_golden(std::string_view name) {
  const auto path = std::filesystem::path(__FILE__).parent_path() / "../../../../tests/data/subagent" / name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing golden " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

template <class Args>
registry::DelegationToolHandler<Args> answering_handler() {
  return [](tools::ToolContext, Args) -> boost::asio::awaitable<tools::ToolOutcome> {
    co_return tools::ToolResult(base::Json::object());
  };
}

// Returns once no attempt is active; each look follows a registration, so no change is missed.
inline void wait_until_idle(supervisor::BackgroundSubagentSupervisor& supervisor) {
  for (;;) {
    const auto registration = supervisor.changed().register_waiter();
    if (supervisor.active_tasks().empty()) return;
    async::block_on(registration.wait());
  }
}

}  // namespace quorvantis::agent::subagent::test_support
