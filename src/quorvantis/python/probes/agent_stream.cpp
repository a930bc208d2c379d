// A probe for live streams: a session whose model streams a given number of text deltas, so tests
// and benchmarks can drive a long stream through `AgentSession.stream` without a provider.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "quorvantis/agent/session/session.hpp"
#include "quorvantis/async/channel.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/python/agent/agent_session.hpp"
#include "quorvantis/python/probes/probes_testing.hpp"

namespace quorvantis::python::testing {
namespace {

namespace asio = boost::asio;

// Streams "d0", "d1", … as the deltas of one text part, then the final text they make up.
class DeltaModel final : public model::ModelAdapter {
 public:
  explicit DeltaModel(std::size_t deltas) : deltas_(deltas) {}

  std::string model_name() const override { return "deltas"; }
  std::optional<std::string> provider_name() const override { return "test"; }
  model::ModelProfile profile() const override {
    return model::ModelProfile::for_protocol(model::ProtocolFamily::open_ai_chat_completions);
  }
  std::optional<model::ModelSettings> default_settings() const override { return std::nullopt; }

  model::ModelTask<model::ModelResponse> request(model::ModelCall) const override {
    co_return model::ModelResponse::text(full_text());
  }
  model::ModelTask<model::ModelEvents> request_stream(model::ModelCall) const override { co_return events(); }
  model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall) const override {
    auto all = events();
    auto [sender, receiver] = async::channel<model::ModelStreamItem>(all.size());
    for (auto& event : all) (void)sender.try_send(model::ModelStreamItem(std::move(event)));
    co_return model::ModelResponseEventStream(std::move(receiver), core::CancellationToken{});
  }

 private:
  std::string full_text() const {
    std::string text;
    for (std::size_t i = 0; i < deltas_; ++i) text += "d" + std::to_string(i);
    return text;
  }
  model::ModelEvents events() const {
    model::ModelEvents all;
    all.emplace_back(model::PartStart{0, "text"});
    for (std::size_t i = 0; i < deltas_; ++i) all.emplace_back(model::PartDelta::text(0, "d" + std::to_string(i)));
    all.emplace_back(model::PartEnd{0, "text"});
    all.emplace_back(model::ModelResponse::text(full_text()));
    return all;
  }

  std::size_t deltas_;
};

constexpr auto kDeltaSession = signature("delta_session", arg<std::uint64_t>("deltas"));

Ref delta_session(Call call, std::uint64_t deltas) {
  quorvantis::runtime::Agent agent(std::make_shared<DeltaModel>(static_cast<std::size_t>(deltas)));
  return agent::wrap_agent_session(call.state, quorvantis::agent::AgentSession(std::move(agent)));
}

}  // namespace

std::vector<FunctionDef> agent_stream_functions() {
  return {
      function<kDeltaSession, delta_session>(
          "A new AgentSession whose model streams the text deltas 'd0', 'd1', … (as many as given), then their "
          "concatenation as its answer."),
  };
}

}  // namespace quorvantis::python::testing
