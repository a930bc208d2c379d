#pragma once
// The raw stream of a run: every notable thing a run does, recorded in order, and the sink
// through which a subagent's records reach its parent.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/box.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/core/events.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/response_parts.hpp"
#include "quorvantis/model/stream_events.hpp"

namespace quorvantis::stream {

struct RunStartEvent {
  static constexpr std::string_view kKind = "run_start";
  std::string run_id{};
  std::string conversation_id{};
  bool operator==(const RunStartEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("run_id", &RunStartEvent::run_id),
                           field("conversation_id", &RunStartEvent::conversation_id));
  }
};

struct NodeStartEvent {
  static constexpr std::string_view kKind = "node_start";
  core::AgentExecutionNode node{};
  std::uint64_t step = 0;
  core::RunLifecycle status{};
  bool operator==(const NodeStartEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = NodeStartEvent;
    return std::make_tuple(field("node", &E::node), field("step", &E::step), field("status", &E::status));
  }
};

struct NodeCompleteEvent {
  static constexpr std::string_view kKind = "node_complete";
  core::AgentExecutionNode node{};
  std::uint64_t step = 0;
  core::RunLifecycle status{};
  bool operator==(const NodeCompleteEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = NodeCompleteEvent;
    return std::make_tuple(field("node", &E::node), field("step", &E::step), field("status", &E::status));
  }
};

// An application event published during the run, shared with the context's event bus.
struct CustomEvent {
  static constexpr std::string_view kKind = "custom";
  base::Box<core::AgentEvent> event{};
  bool operator==(const CustomEvent&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("event", &CustomEvent::event)); }
};

struct ModelRequestEvent {
  static constexpr std::string_view kKind = "model_request";
  std::uint64_t step = 0;
  bool operator==(const ModelRequestEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("step", &ModelRequestEvent::step));
  }
};

struct ModelStreamEvent {
  static constexpr std::string_view kKind = "model_stream";
  std::uint64_t step = 0;
  base::Box<model::ModelResponseStreamEvent> event{};
  bool operator==(const ModelStreamEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("step", &ModelStreamEvent::step), field("event", &ModelStreamEvent::event));
  }
};

struct ModelResponseEvent {
  static constexpr std::string_view kKind = "model_response";
  std::uint64_t step = 0;
  base::Box<model::ModelResponse> response{};
  bool operator==(const ModelResponseEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("step", &ModelResponseEvent::step),
                           field("response", &ModelResponseEvent::response));
  }
};

struct CheckpointEvent {
  static constexpr std::string_view kKind = "checkpoint";
  core::AgentExecutionNode node{};
  std::uint64_t step = 0;
  bool operator==(const CheckpointEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("node", &CheckpointEvent::node), field("step", &CheckpointEvent::step));
  }
};

struct SuspendedEvent {
  static constexpr std::string_view kKind = "suspended";
  core::AgentExecutionNode node{};
  std::string reason{};
  bool operator==(const SuspendedEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("node", &SuspendedEvent::node), field("reason", &SuspendedEvent::reason));
  }
};

struct ToolCallEvent {
  static constexpr std::string_view kKind = "tool_call";
  std::uint64_t step = 0;
  base::Box<model::ToolCallPart> call{};
  bool operator==(const ToolCallEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("step", &ToolCallEvent::step), field("call", &ToolCallEvent::call));
  }
};

struct ToolReturnEvent {
  static constexpr std::string_view kKind = "tool_return";
  std::uint64_t step = 0;
  base::Box<model::ToolReturnPart> tool_return{};
  bool operator==(const ToolReturnEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("step", &ToolReturnEvent::step),
                           field("tool_return", &ToolReturnEvent::tool_return));
  }
};

struct OutputRetryEvent {
  static constexpr std::string_view kKind = "output_retry";
  std::uint64_t retries = 0;
  std::string prompt{};
  bool operator==(const OutputRetryEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("retries", &OutputRetryEvent::retries),
                           field("prompt", &OutputRetryEvent::prompt));
  }
};

struct SteeringGuardEvent {
  static constexpr std::string_view kKind = "steering_guard";
  std::uint64_t step = 0;
  std::string prompt{};
  bool operator==(const SteeringGuardEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("step", &SteeringGuardEvent::step),
                           field("prompt", &SteeringGuardEvent::prompt));
  }
};

struct RunCompleteEvent {
  static constexpr std::string_view kKind = "run_complete";
  std::string run_id{};
  std::string output{};
  bool operator==(const RunCompleteEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("run_id", &RunCompleteEvent::run_id),
                           field("output", &RunCompleteEvent::output));
  }
};

struct RunCancelledEvent {
  static constexpr std::string_view kKind = "run_cancelled";
  std::string run_id{};
  std::string reason{};
  bool operator==(const RunCancelledEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("run_id", &RunCancelledEvent::run_id),
                           field("reason", &RunCancelledEvent::reason));
  }
};

struct RunFailedEvent {
  static constexpr std::string_view kKind = "run_failed";
  std::string run_id{};
  std::string error_kind{};
  std::string message{};
  bool operator==(const RunFailedEvent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("run_id", &RunFailedEvent::run_id),
                           field("error_kind", &RunFailedEvent::error_kind),
                           field("message", &RunFailedEvent::message));
  }
};

// A run records mostly node events of a few words each, and every record takes the room of the
// largest event: model responses, their stream events, tool calls and returns are held boxed, as is
// a forwarded record's source, so that a run's list of records stays small.
using AgentStreamEvent =
    std::variant<RunStartEvent, NodeStartEvent, NodeCompleteEvent, CustomEvent, ModelRequestEvent,
                 ModelStreamEvent, ModelResponseEvent, CheckpointEvent, SuspendedEvent, ToolCallEvent,
                 ToolReturnEvent, OutputRetryEvent, SteeringGuardEvent, RunCompleteEvent,
                 RunCancelledEvent, RunFailedEvent>;

enum class AgentStreamSourceKind { subagent };
BOOST_DESCRIBE_ENUM(AgentStreamSourceKind, subagent)

// Where a forwarded record came from.
struct AgentStreamSource {
  AgentStreamSourceKind kind = AgentStreamSourceKind::subagent;
  core::AgentId agent_id{};
  std::string agent_name{};
  std::optional<std::string> task_id{};
  std::optional<core::RunId> run_id{};
  std::optional<core::RunId> parent_run_id{};
  std::uint64_t source_sequence = 0;

  bool operator==(const AgentStreamSource&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = AgentStreamSource;
    return std::make_tuple(field("kind", &S::kind), field("agent_id", &S::agent_id),
                           field("agent_name", &S::agent_name), field("task_id", &S::task_id),
                           field("run_id", &S::run_id), field("parent_run_id", &S::parent_run_id),
                           field("source_sequence", &S::source_sequence));
  }
};

struct AgentStreamRecord {
  // Durable form: wrapped in the versioned envelope; bare JSON reads as the current record.
  static constexpr std::string_view kSchema = core::schema::kStreamRecord;
  static constexpr std::uint32_t kVersion = 1;

  std::uint64_t sequence = 0;
  base::OptionalBox<AgentStreamSource> source{};
  AgentStreamEvent event{};

  AgentStreamRecord with_source(AgentStreamSource new_source) &&;
  base::Json to_raw_json() const;
  // Whether a record forwarded from a subagent is steering traffic.
  bool is_subagent_steering_event() const;

  bool operator==(const AgentStreamRecord&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = AgentStreamRecord;
    return std::make_tuple(field("sequence", &R::sequence), field("source", &R::source),
                           field("event", &R::event));
  }
};

// A shared buffer into which subagents forward their records; clones share one buffer.
class AgentStreamSink {
 public:
  AgentStreamSink() : state_(std::make_shared<State>()) {}

  void push(AgentStreamRecord record);
  // Takes every buffered record out, in push order.
  std::vector<AgentStreamRecord> drain();

 private:
  struct State {
    std::mutex mutex;
    std::vector<AgentStreamRecord> records;
  };
  std::shared_ptr<State> state_{};
};

}  // namespace quorvantis::stream

QUORVANTIS_DECLARE_RECORD(quorvantis::stream::RunStartEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::NodeStartEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::NodeCompleteEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::CustomEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::ModelRequestEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::ModelStreamEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::ModelResponseEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::CheckpointEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::SuspendedEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::ToolCallEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::ToolReturnEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::OutputRetryEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::SteeringGuardEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::RunCompleteEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::RunCancelledEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::RunFailedEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::AgentStreamEvent);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::AgentStreamSource);
QUORVANTIS_DECLARE_RECORD(quorvantis::stream::AgentStreamRecord);
