#pragma once
// The run's own lifecycle as display messages: start, checkpoints, suspension, the steering guard
// and the three endings. One message each.

#include <cstdint>
#include <string>
#include <string_view>

#include "quorvantis/base/time.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::stream::run {

DisplayMessage project_run_started(const DisplayProjectionContext& context, const AgentStreamRecord& record,
                                   std::string run_id, std::string_view conversation_id,
                                   const base::Clock& clock = *base::system_clock());
DisplayMessage project_checkpoint(const DisplayProjectionContext& context, std::uint64_t sequence, std::string run_id,
                                  core::AgentExecutionNode node, std::uint64_t step,
                                  const base::Clock& clock = *base::system_clock());
// A suspended run: shown as cancelled at the node where it stopped.
DisplayMessage project_run_cancelled(const DisplayProjectionContext& context, std::uint64_t sequence,
                                     std::string run_id, core::AgentExecutionNode node, std::string_view reason,
                                     const base::Clock& clock = *base::system_clock());
DisplayMessage project_steering_guard(const DisplayProjectionContext& context, std::uint64_t sequence,
                                      std::string run_id, std::uint64_t step, std::string_view prompt,
                                      const base::Clock& clock = *base::system_clock());
DisplayMessage project_run_completed(const DisplayProjectionContext& context, std::uint64_t sequence,
                                     std::string run_id, std::string_view output,
                                     const base::Clock& clock = *base::system_clock());
DisplayMessage project_run_terminal_cancelled(const DisplayProjectionContext& context, std::uint64_t sequence,
                                              std::string run_id, std::string_view reason,
                                              const base::Clock& clock = *base::system_clock());
DisplayMessage project_run_failed(const DisplayProjectionContext& context, std::uint64_t sequence, std::string run_id,
                                  std::string_view error_kind, std::string_view message,
                                  const base::Clock& clock = *base::system_clock());

}  // namespace quorvantis::stream::run
