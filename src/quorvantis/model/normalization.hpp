#pragma once
// Reshaping of a conversation for where a protocol takes its system text.

#include <optional>
#include <vector>

#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/profile.hpp"

namespace quorvantis::model::normalization {

// The conversation reshaped per `normalization`; the input is only read.
std::vector<ModelMessage> prepare_messages(const std::vector<ModelMessage>& messages,
                                           MessageNormalization normalization);

// The same, but nothing (and no copy) when the reshaping leaves the conversation as it is, so the
// caller can keep sharing its list.
std::optional<std::vector<ModelMessage>> prepare_messages_if_changed(const std::vector<ModelMessage>& messages,
                                                                      MessageNormalization normalization);

}  // namespace quorvantis::model::normalization
