#include "quorvantis/agent/live/stream_error.hpp"

#include <string_view>

#include <fmt/format.h>

namespace quorvantis::agent {

namespace {

constexpr std::string_view kRuntimeUnavailablePrefix = "no asynchronous runtime is available for the live agent stream";
constexpr std::string_view kInterruptedDisplay = "agent stream interrupted: {}";
constexpr std::string_view kTaskFailedDisplay = "agent stream task failed: {}";
constexpr std::string_view kRuntimeUnavailablePublic = "live stream runtime is unavailable";
constexpr std::string_view kInterruptedPublic = "agent run cancelled";
constexpr std::string_view kTaskFailedPublic = "live stream worker failed";

}  // namespace

std::string AgentStreamError::display() const {
  switch (kind_) {
    case Kind::runtime_unavailable:
      return fmt::format("{}: {}", kRuntimeUnavailablePrefix, text_);
    case Kind::interrupted:
      return fmt::format(fmt::runtime(kInterruptedDisplay), text_);
    case Kind::task_failed:
      return fmt::format(fmt::runtime(kTaskFailedDisplay), text_);
    case Kind::agent:
      return agent_error()->display();
  }
  return {};
}

std::string AgentStreamError::public_message() const {
  switch (kind_) {
    case Kind::runtime_unavailable:
      return std::string(kRuntimeUnavailablePublic);
    case Kind::interrupted:
      return std::string(kInterruptedPublic);
    case Kind::task_failed:
      return std::string(kTaskFailedPublic);
    case Kind::agent:
      return agent_error()->public_message();
  }
  return {};
}

std::string AgentControlError::display() const {
  switch (kind_) {
    case Kind::already_completed:
      return "agent run has already completed";
    case Kind::detached:
      return "agent run has been detached";
    case Kind::no_active_run:
      return "no active agent run";
    case Kind::receiver_closed:
      return "agent run receiver is closed";
    case Kind::unsupported_operation:
      return "unsupported live-run control operation: " + operation_;
    case Kind::steering_id_reused:
      return fmt::format("steering id {} was already used with different text", operation_);
  }
  return {};
}

}  // namespace quorvantis::agent
