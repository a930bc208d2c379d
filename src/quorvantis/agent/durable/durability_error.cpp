#include "quorvantis/agent/durable/durability_error.hpp"

#include <type_traits>

#include <fmt/format.h>

namespace quorvantis::agent::durable {

std::string AgentDurabilityError::display() const {
  const auto wrapped_display = [this] {
    return std::visit(
        []<class E>(const E& error) -> std::string {
          if constexpr (std::is_same_v<E, std::monostate>) {
            return {};
          } else {
            return error.display();
          }
        },
        *wrapped_);
  };
  switch (kind_) {
    case Kind::not_bound:
      return "agent runtime is not bound to a durable session store";
    case Kind::session_mismatch:
      return fmt::format("durable runtime is bound to session {}, not {}", first_, second_);
    case Kind::missing_checkpoint_state:
      return fmt::format("resume snapshot for {}:{} has no checkpoint state", first_, second_);
    case Kind::invalid_continuation_evidence:
      return "invalid durable continuation evidence: " + first_;
    case Kind::missing_publication_sink:
      return fmt::format("publication {} requires missing {} sink", second_, first_);
    case Kind::store:
    case Kind::replay:
    case Kind::hitl:
    case Kind::agent:
    case Kind::stream:
      return wrapped_display();
  }
  return {};
}

}  // namespace quorvantis::agent::durable
