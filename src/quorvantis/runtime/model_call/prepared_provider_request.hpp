#pragma once
// What one model call of a step sends: the provider-bound messages, the request parameters and the
// effective settings, as the request phases leave them. The messages are shared with the history
// they came from, and every attempt of the call sends them without copying.

#include <optional>

#include "quorvantis/model/request_records.hpp"

namespace quorvantis::runtime {

struct PreparedProviderRequest {
  model::ModelRequestParameters params{};
  std::optional<model::ModelSettings> settings{};
  model::MessageHistory messages{};
};

}  // namespace quorvantis::runtime
