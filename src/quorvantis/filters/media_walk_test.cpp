#include "quorvantis/filters/media_walk.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "quorvantis/filters/media_policy.hpp"
#include "quorvantis/filters/media_testing.hpp"

namespace quorvantis::filters {
namespace {

using media_testing::Messages;
using media_testing::prompt_of;
using media_testing::request_of;
using media_testing::tool_return_of;

// Where each site stands, and which of the two it is ("p" a prompt, "t" a tool return; "!" bound).
template <class Site>
std::vector<std::string> positions(const std::vector<Site>& sites) {
  std::vector<std::string> out;
  for (const auto& site : sites) {
    EXPECT_NE(site.prompt == nullptr, site.tool_return == nullptr);
    out.push_back(std::to_string(site.message_index) + ":" + std::to_string(site.part_index) +
                  (site.prompt ? "p" : "t") + (site.geometry_bound ? "!" : ""));
  }
  return out;
}

TEST(MediaSites, SelectThePromptsAndToolReturnsOfRequestsInOrder) {
  const base::JsonObject bound{{std::string(policy::kGeometryBoundMediaKey), true}};
  // Only the JSON boolean true binds.
  const base::JsonObject not_bound{{std::string(policy::kGeometryBoundMediaKey), "true"}};
  auto bound_tool = tool_return_of(base::Json("done"), "call-2");
  bound_tool.private_metadata = bound;
  Messages messages{
      request_of({model::SystemPromptPart{"system", {}}, prompt_of({model::TextContent{"a"}}),
                  tool_return_of(base::Json("ok"))}),
      model::ModelResponse::text("reply"),
      request_of({prompt_of({model::TextContent{"b"}}, bound), bound_tool,
                  prompt_of({model::TextContent{"c"}}, not_bound)}),
  };
  const struct {
    MediaSites which;
    std::vector<std::string> expected;
  } cases[] = {
      {MediaSites::all, {"0:1p", "0:2t", "2:0p!", "2:1t!", "2:2p"}},
      {MediaSites::unbound, {"0:1p", "0:2t", "2:2p"}},
      {MediaSites::geometry_bound, {"2:0p!", "2:1t!"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(positions(media_sites(messages, c.which)), c.expected);
    EXPECT_EQ(positions(media_sites(std::as_const(messages), c.which)), c.expected);
  }
  // The sites reach the parts themselves.
  const auto sites = media_sites(messages, MediaSites::unbound);
  sites.back().prompt->content.emplace_back(model::TextContent{"d"});
  EXPECT_EQ(std::get<model::UserPromptPart>(std::get<model::ModelRequest>(messages[2]).parts[2]).content.size(), 2u);
}

}  // namespace
}  // namespace quorvantis::filters
