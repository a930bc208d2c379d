#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Small builders shared by the media filter tests: one-request histories, the Pillow-made image
// fixtures, and running a filter to completion.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/media/compression.hpp"
#include "quorvantis/media/limit_images_testing.hpp"
#include "quorvantis/model/messages.hpp"

namespace quorvantis::filters::media_testing {

using Messages = std::vector<model::ModelMessage>;
using media::testing_fixtures::read_limits_fixture;

// The first bytes of a fixture: a payload that claims a format it cannot deliver.
inline std::vector<std::uint8_t> truncated_fixture(const std::string& name, std::size_t length) {
  auto bytes = read_limits_fixture(name);
  bytes.resize(std::min(bytes.size(), length));
  return bytes;
}

inline model::UserPromptPart prompt_of(std::vector<model::ContentPart> content, base::JsonObject metadata = {}) {
  model::UserPromptPart prompt;
  prompt.content = std::move(content);
  prompt.metadata = std::move(metadata);
  return prompt;
}

inline model::ToolReturnPart tool_return_of(base::Json content, std::string id = "call-1") {
  model::ToolReturnPart tool;
  tool.tool_call_id = std::move(id);
  tool.name = "view";
  tool.content = std::move(content);
  return tool;
}

inline model::ModelRequest request_of(std::vector<model::ModelRequestPart> parts, base::JsonObject metadata = {}) {
  model::ModelRequest request;
  request.parts = std::move(parts);
  request.metadata = std::move(metadata);
  return request;
}

inline Messages history_of(std::vector<model::ModelRequestPart> parts, base::JsonObject metadata = {}) {
  return Messages{request_of(std::move(parts), std::move(metadata))};
}

inline base::Json json_bytes(const std::vector<std::uint8_t>& bytes) { return base::Json(bytes); }

inline std::string data_url_of(std::string_view media_type, const std::vector<std::uint8_t>& bytes) {
  return media::compression::data_url(media_type, bytes);
}

// A model configuration with only the given byte and dimension limits; splitting off.
inline context::AgentContext context_with_limits(std::uint64_t max_image_bytes, std::uint64_t max_image_dimension) {
  context::AgentContext context;
  context.model_config.max_image_bytes = max_image_bytes;
  context.model_config.max_image_dimension = max_image_dimension;
  context.model_config.split_large_images = false;
  return context;
}

// A request with nothing a media filter changes (a text prompt, a tool return of plain rows), a
// response, then a request prompting with `media` alone.
inline Messages plain_request_then(model::ContentPart media) {
  const base::Json rows{{"rows", base::Json::array({1, 2})}};
  return {request_of({prompt_of({model::TextContent{"hi"}}), tool_return_of(rows)}), model::ModelResponse::text("seen"),
          request_of({prompt_of({std::move(media)})})};
}

// Whether message `index` of both histories is a request sharing its parts with the other: a
// filter that had nothing to change there did not copy it.
inline bool shares_parts(const Messages& before, const Messages& after, std::size_t index) {
  const auto* a = std::get_if<model::ModelRequest>(&before.at(index));
  const auto* b = std::get_if<model::ModelRequest>(&after.at(index));
  return a && b && a->parts.shares(b->parts);
}

template <typename Filter>
Messages run_filter(Filter filter, const context::AgentRunState& run, const context::AgentContext& context,
                    Messages messages) {
  return async::block_on(filter(run, context, std::move(messages)));
}

}  // namespace quorvantis::filters::media_testing
