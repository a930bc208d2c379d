#include "quorvantis/stream/display/run.hpp"

#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/stream/display/common.hpp"

namespace quorvantis::stream::run {

namespace {

using base::Json;
using K = DisplayMessageKind;

DisplayMessage message(const DisplayProjectionContext& context, std::uint64_t sequence, std::string run_id, K kind,
                       Json payload, std::string_view preview, const base::Clock& clock) {
  auto out = projected_message(context, sequence, std::move(run_id), kind, clock);
  out.payload = std::move(payload);
  out.preview.emplace(preview);
  return out;
}

Json node_name(core::AgentExecutionNode node) { return Json(std::string(base::enum_name(node))); }

}  // namespace

DisplayMessage project_run_started(const DisplayProjectionContext& context, const AgentStreamRecord& record,
                                   std::string run_id, std::string_view conversation_id, const base::Clock& clock) {
  return message(context, record.sequence, std::move(run_id), K::run_started,
                 Json{{"conversation_id", conversation_id}}, "run started", clock);
}

DisplayMessage project_checkpoint(const DisplayProjectionContext& context, std::uint64_t sequence, std::string run_id,
                                  core::AgentExecutionNode node, std::uint64_t step, const base::Clock& clock) {
  return message(context, sequence, std::move(run_id), K::checkpoint, Json{{"node", node_name(node)}, {"step", step}},
                 fmt::format("checkpoint {}", core::display_name(node)), clock);
}

DisplayMessage project_run_cancelled(const DisplayProjectionContext& context, std::uint64_t sequence,
                                     std::string run_id, core::AgentExecutionNode node, std::string_view reason,
                                     const base::Clock& clock) {
  return message(context, sequence, std::move(run_id), K::run_cancelled,
                 Json{{"node", node_name(node)}, {"reason", reason}}, reason, clock);
}

DisplayMessage project_steering_guard(const DisplayProjectionContext& context, std::uint64_t sequence,
                                      std::string run_id, std::uint64_t step, std::string_view prompt,
                                      const base::Clock& clock) {
  return message(context, sequence, std::move(run_id), K::checkpoint,
                 Json{{"kind", "steering_guard"}, {"prompt", prompt}, {"step", step}}, "steering update pending",
                 clock);
}

DisplayMessage project_run_completed(const DisplayProjectionContext& context, std::uint64_t sequence,
                                     std::string run_id, std::string_view output, const base::Clock& clock) {
  return message(context, sequence, std::move(run_id), K::run_finished, Json{{"output", output}}, output, clock);
}

DisplayMessage project_run_terminal_cancelled(const DisplayProjectionContext& context, std::uint64_t sequence,
                                              std::string run_id, std::string_view reason, const base::Clock& clock) {
  return message(context, sequence, std::move(run_id), K::run_cancelled, Json{{"reason", reason}}, reason, clock);
}

DisplayMessage project_run_failed(const DisplayProjectionContext& context, std::uint64_t sequence, std::string run_id,
                                  std::string_view error_kind, std::string_view message_text,
                                  const base::Clock& clock) {
  return message(context, sequence, std::move(run_id), K::run_error,
                 Json{{"error", message_text}, {"error_kind", error_kind}}, message_text, clock);
}

}  // namespace quorvantis::stream::run
