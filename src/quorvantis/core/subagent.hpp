#pragma once
// What the delegation layer reports about one delegated task.

#include <boost/describe/enum.hpp>

#include <optional>
#include <string>
#include <tuple>

#include "quorvantis/base/record.hpp"
#include "quorvantis/core/ids.hpp"

namespace quorvantis::core {

enum class SubagentLifecycleKind { started, completed, failed };
BOOST_DESCRIBE_ENUM(SubagentLifecycleKind, started, completed, failed)

struct SubagentLifecycleEvent {
  SubagentLifecycleKind kind = SubagentLifecycleKind::started;
  std::string name;
  std::string task_id;
  std::optional<RunId> run_id;
  // Null when unset.
  base::Json metadata;

  SubagentLifecycleEvent() = default;
  SubagentLifecycleEvent(SubagentLifecycleKind kind, std::string name, std::string task_id)
      : kind(kind), name(std::move(name)), task_id(std::move(task_id)) {}

  SubagentLifecycleEvent with_run_id(RunId id) && {
    run_id = std::move(id);
    return std::move(*this);
  }
  SubagentLifecycleEvent with_metadata(base::Json value) && {
    metadata = std::move(value);
    return std::move(*this);
  }

  bool operator==(const SubagentLifecycleEvent&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("kind", &SubagentLifecycleEvent::kind), field("name", &SubagentLifecycleEvent::name),
                           field("task_id", &SubagentLifecycleEvent::task_id),
                           field("run_id", &SubagentLifecycleEvent::run_id),
                           field("metadata", &SubagentLifecycleEvent::metadata).defaulted().skip_if_default());
  }
};

}  // namespace quorvantis::core

QUORVANTIS_DECLARE_RECORD(quorvantis::core::SubagentLifecycleEvent);
