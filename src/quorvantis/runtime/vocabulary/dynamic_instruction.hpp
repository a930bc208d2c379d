#pragma once
// An instruction computed anew for each request from the run state.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/context/run_state.hpp"

namespace quorvantis::runtime {

class DynamicInstruction {
 public:
  virtual ~DynamicInstruction() = default;
  // The instruction text (an empty text still counts), or the failure's message.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> instruction(
      const context::AgentRunState& state) const = 0;
};

using DynamicInstructionPtr = std::shared_ptr<const DynamicInstruction>;

}  // namespace quorvantis::runtime
