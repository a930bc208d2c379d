#pragma once
// What one model call of a step sends: the provider-bound messages, the request parameters and the
// effective settings, as the request phases leave them.

#include <optional>
#include <vector>

#include "quorvantis/model/adapter.hpp"

namespace quorvantis::runtime {

struct PreparedProviderRequest {
  model::ModelRequestParameters params{};
  std::optional<model::ModelSettings> settings{};
  std::vector<model::ModelMessage> messages{};
};

}  // namespace quorvantis::runtime
