#include "quorvantis/runtime/loop/run_frame.hpp"

namespace quorvantis::runtime::run_loop {

RunFrame::RunFrame(const Agent& agent, AgentContext& context, StreamRecords* records, AgentInput input)
    : agent(agent), context(context), records(records), run(agent, context, records), input(std::move(input)) {}

void RunFrame::append_to_history(model::ModelMessage message) {
  context.message_history.clear();
  run.state.message_history.emplace_back(std::move(message));
  context.message_history = run.state.message_history;
}

void RunFrame::publish_run_event(std::string_view kind) {
  // Built member by member: a braced payload is copied out of its initializer list.
  base::Json payload(base::Json::value_t::object);
  payload.emplace("run_id", run.run_id.str());
  context.publish_event(core::AgentEvent(std::string(kind), std::move(payload)));
}

}  // namespace quorvantis::runtime::run_loop
