#pragma once
// What a control submission to a live run answers: a receipt naming the submission, the run and
// session it reached, how far it got and what kind of control it was, and its JSON form.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"

namespace quorvantis::agent {

enum class AgentControlKind : std::uint8_t { message = 0, steering = 1, interrupt = 2 };
BOOST_DESCRIBE_ENUM(AgentControlKind, message, steering, interrupt)

enum class AgentControlDeliveryState : std::uint8_t { applied = 0, pending_delivery = 1 };
BOOST_DESCRIBE_ENUM(AgentControlDeliveryState, applied, pending_delivery)

// The receipt as holders see it; "run_id" and "session_id" are null when unknown.
struct AgentControlReceiptSnapshot {
  std::string id;
  AgentControlKind kind = AgentControlKind::message;
  bool pending_delivery = false;
  AgentControlDeliveryState delivery_state = AgentControlDeliveryState::applied;
  std::optional<std::string> run_id;
  std::optional<std::string> session_id;

  bool operator==(const AgentControlReceiptSnapshot&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = AgentControlReceiptSnapshot;
    return std::make_tuple(field("id", &S::id), field("kind", &S::kind),
                           field("pending_delivery", &S::pending_delivery),
                           field("delivery_state", &S::delivery_state),
                           field("run_id", &S::run_id).null_is_unset(),
                           field("session_id", &S::session_id).null_is_unset());
  }
};

struct AgentControlReceipt {
  // The message id for steering and messages, "interrupt" for an interrupt.
  std::string id;
  std::optional<std::string> run_id;
  std::optional<std::string> session_id;
  AgentControlDeliveryState delivery_state = AgentControlDeliveryState::applied;
  AgentControlKind kind = AgentControlKind::message;

  bool operator==(const AgentControlReceipt&) const = default;
  AgentControlReceiptSnapshot snapshot() const;
};

}  // namespace quorvantis::agent

QUORVANTIS_DECLARE_RECORD(quorvantis::agent::AgentControlReceiptSnapshot);
