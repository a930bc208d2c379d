#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Message lists read from and written to JSON text, shared by the model's tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::model::test_support {

inline std::vector<ModelMessage> parse_messages(std::string_view text) {
  auto messages = base::from_json_text<std::vector<ModelMessage>>(text);
  EXPECT_TRUE(messages.has_value()) << messages.error().message;
  return messages.value_or(std::vector<ModelMessage>{});
}

inline std::string write_messages(const std::vector<ModelMessage>& messages) {
  return base::to_json_text(messages);
}

}  // namespace quorvantis::model::test_support
