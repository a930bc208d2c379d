#pragma once
// The state one live run shares between its task, its stream observer, its drain capability and
// whoever holds its handle, controller or control handle. Flags only ever go from false to true.
// The blocking mutexes are held for one copy or one append, never across a suspension.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/describe/enum.hpp>

#include "quorvantis/agent/live/control_receipt.hpp"
#include "quorvantis/async/mutex.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/message_bus.hpp"
#include "quorvantis/core/cancellation_token.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::agent {

namespace asio = boost::asio;

inline constexpr std::string_view kDefaultInterruptReason = "agent stream interruption requested";

enum class AgentStreamCurrentErrorKind : std::uint8_t { interrupted, agent, join };
BOOST_DESCRIBE_ENUM(AgentStreamCurrentErrorKind, interrupted, agent, join)

// Whether a live run keeps its shared context snapshot up to date at every stream record, for a
// holder that may read it at any time, or writes it only when the run ends, for a run nobody
// watches meanwhile: a whole copy of the context per record is the dearest part of an unread run.
enum class ContextSnapshots : std::uint8_t { every_record, at_end };

// The last failure the run task recorded.
struct AgentStreamCurrentError {
  using Kind = AgentStreamCurrentErrorKind;

  Kind kind = Kind::interrupted;
  // Empty for `interrupted`, which records no text.
  std::string message;

  static AgentStreamCurrentError interrupted() { return {Kind::interrupted, {}}; }
  static AgentStreamCurrentError agent(std::string message) { return {Kind::agent, std::move(message)}; }
  static AgentStreamCurrentError join(std::string message) { return {Kind::join, std::move(message)}; }

  bool operator==(const AgentStreamCurrentError&) const = default;
};

struct LiveRunState {
  explicit LiveRunState(context::AgentContext start)
      : context(std::move(start)) {
    note_run_ids(*context.try_lock().value());
  }

  // The ids a control receipt names, as of the run's last stream record.
  struct RunIds {
    std::optional<core::RunId> run_id;
    std::optional<core::SessionId> session_id;
  };
  RunIds run_ids() const;
  // Keeps the context's ids, copying them only when they changed.
  void note_run_ids(const context::AgentContext& context);

  // The run's context as of its last stream event (with `ContextSnapshots::every_record`; else as
  // it started), and its final context once the task ended.
  async::Mutex<context::AgentContext> context;
  std::atomic<bool> cancel_requested{false};
  core::CancellationToken cancellation;
  std::atomic<std::uint64_t> dropped_events{0};
  std::atomic<bool> receiver_closed{false};
  // The run takes no more control input.
  std::atomic<bool> finished{false};

  // Submissions waiting for the run's next drain point.
  async::Mutex<std::deque<context::BusMessage>> pending_control;
  // Serialises steering submissions.
  async::Mutex<> submission_lock;

  std::optional<std::string> interrupt_reason() const;
  void set_interrupt_reason(std::string reason);

  std::optional<AgentStreamCurrentError> current_error() const;
  void set_current_error(AgentStreamCurrentError error);

  std::vector<stream::AgentStreamRecord> emitted_records() const;
  void append_emitted_record(stream::AgentStreamRecord record);

  // Steering receipts by the caller's id, each with the text it was sent with.
  struct SteeringEntry {
    AgentControlReceipt receipt;
    std::string text;
  };
  std::optional<SteeringEntry> steering(const std::string& id) const;
  std::optional<AgentControlReceipt> receipt(const std::string& id) const;
  void store_steering(AgentControlReceipt receipt, std::string text);
  // The interrupt's receipt and whether this call is the first interrupt: the stored receipt when
  // the run was interrupted before, else `fresh`, which is stored. It is kept apart from the
  // steering receipts, whose ids are the callers' own and may be "interrupt" too.
  std::pair<AgentControlReceipt, bool> claim_interrupt_receipt(AgentControlReceipt fresh);

 private:
  mutable std::mutex run_ids_mutex_;
  RunIds run_ids_;
  mutable std::mutex interrupt_reason_mutex_;
  std::optional<std::string> interrupt_reason_;
  mutable std::mutex current_error_mutex_;
  std::optional<AgentStreamCurrentError> current_error_;
  mutable std::mutex emitted_records_mutex_;
  std::vector<stream::AgentStreamRecord> emitted_records_;
  mutable std::mutex receipts_mutex_;
  std::map<std::string, SteeringEntry> receipts_;
  std::optional<AgentControlReceipt> interrupt_receipt_;
};

}  // namespace quorvantis::agent
