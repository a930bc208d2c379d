#include "quorvantis/providers/anthropic/settings.hpp"

#include <gtest/gtest.h>

#include "quorvantis/providers/provider_testing.hpp"

namespace quorvantis::providers::anthropic::settings {
namespace {

using testing::compact;
using testing::json;

struct CacheCase {
  const char* name;
  const char* body;
  const char* settings = "";
};

// The cache steps in the builder's order, on a hand-written body.
std::string run(const CacheCase& c) {
  auto body = json(c.body);
  const auto s = testing::settings(c.settings);
  if (auto error = apply_anthropic_automatic_cache(body, s)) return "error: " + error->text();
  if (body.contains("tools")) apply_anthropic_tool_cache(body["tools"], s);
  if (auto error = apply_anthropic_message_cache(body, s)) return "error: " + error->text();
  if (auto error = limit_anthropic_cache_points(body)) return "error: " + error->text();
  if (auto error = validate_anthropic_cache_points(body)) return "error: " + error->text();
  return compact(body);
}

// Shorthands for blocks.
constexpr const char* k5 = R"({"type":"ephemeral","ttl":"5m"})";

TEST(AnthropicCacheTest, MarkerRulesOnBodies) {
  const std::string five_markers = std::string(R"({"messages":[
      {"role":"user","content":[{"type":"text","text":"1","cache_control":)") + k5 + R"(}]},
      {"role":"assistant","content":[{"type":"text","text":"2","cache_control":)" + k5 + R"(}]},
      {"role":"user","content":[{"type":"text","text":"3","cache_control":)" + k5 + R"(},
                                {"type":"tool_result","tool_use_id":"t","content":"4","cache_control":)" + k5 + R"(}]},
      {"role":"user","content":[{"type":"text","text":"5","cache_control":)" + k5 + R"(}]}]})";
  const char* four_prefix_markers = R"({"system":[{"type":"text","text":"s1","cache_control":{"type":"ephemeral"}},
      {"type":"text","text":"s2","cache_control":{"type":"ephemeral"}}],
      "tools":[{"name":"a","cache_control":{"type":"ephemeral"}},{"name":"b","cache_control":{"type":"ephemeral"}}],
      "messages":[{"role":"user","content":[{"type":"text","text":"q"}]}]})";
  const char* three_prefix_markers = R"({"system":[{"type":"text","text":"s1","cache_control":{"type":"ephemeral"}},
      {"type":"text","text":"s2"}],
      "tools":[{"name":"a","cache_control":{"type":"ephemeral"}},{"name":"b","cache_control":{"type":"ephemeral"}}],
      "messages":[{"role":"user","content":[{"type":"text","text":"q","cache_control":{"type":"ephemeral","ttl":"bad"}}]}]})";
  const char* system_1h_tools = R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral","ttl":"1h"}}],
      "tools":[{"name":"a"}],"messages":[]})";
  const char* system_5m_tools = R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral","ttl":"5m"}}],
      "tools":[{"name":"a"}],"messages":[]})";
  const char* early_5m = R"({"tools":[{"name":"a","cache_control":{"type":"ephemeral","ttl":"5m"}}],
      "messages":[{"role":"user","content":[{"type":"text","text":"q"}]}]})";
  const char* last_block_1h = R"({"messages":[{"role":"user","content":[{"type":"text","text":"q",
      "cache_control":{"type":"ephemeral","ttl":"1h"}}]},{"role":"assistant","content":[{"type":"thinking","thinking":"t"}]}]})";
  const char* system_only_1h = R"({"system":[{"type":"text","text":"s","cache_control":{"type":"ephemeral","ttl":"1h"}},
      {"type":"other"}],"tools":[{"name":"a","cache_control":{"type":"ephemeral","ttl":"5m"}}],
      "messages":[{"role":"user","content":"plain"}]})";
  const char* tool_only_1h = R"({"tools":[{"name":"a"},{"name":"b","cache_control":{"type":"ephemeral","ttl":"1h"}}],
      "messages":[{"role":"user","content":[{"type":"thinking"}]}]})";
  const char* thinking_last = R"({"messages":[{"role":"user","content":[{"type":"text","text":"q"},{"type":"image","source":{}}]},
      {"role":"assistant","content":[{"type":"thinking","thinking":"t","signature":"s"}]},
      {"role":"user","content":"plain text"}]})";
  const char* marked_last = R"({"messages":[{"role":"user","content":[{"type":"text","text":"q",
      "cache_control":{"type":"ephemeral","ttl":"1h"}}]}]})";
  const char* nothing_cacheable = R"({"messages":[{"role":"assistant","content":[{"type":"redacted_thinking","data":"x"}]}]})";
  const char* marker_values = R"({"messages":[{"role":"user","content":[{"type":"text","text":"q","cache_control":%s}]}]})";
  auto with_marker = [&](const char* marker) {
    std::string body = marker_values;
    body.replace(body.find("%s"), 2, marker);
    return body;
  };
  const auto ttl_number = with_marker(R"({"type":"ephemeral","ttl":5})");
  const auto no_type = with_marker(R"({"ttl":"5m"})");
  const auto not_object = with_marker(R"("5m")");
  const auto thirty = with_marker(R"({"type":"ephemeral","ttl":"30m"})");
  const auto removed_bad = std::string(R"({"system":[{"type":"text","text":"s1","cache_control":{"type":"ephemeral"}}],
      "tools":[{"name":"a","cache_control":{"type":"ephemeral"}},{"name":"b","cache_control":{"type":"ephemeral"}}],
      "messages":[{"role":"user","content":[{"type":"text","text":"old","cache_control":{"type":"ephemeral","ttl":"30m"}}]},
                  {"role":"user","content":[{"type":"text","text":"new","cache_control":{"type":"ephemeral"}}]}]})");

  const std::vector<CacheCase> cases = {
      {"five message markers: the earliest is removed", five_markers.c_str()},
      {"automatic marker with four system and tool markers", four_prefix_markers, R"({"provider_options":{"anthropic_cache":true}})"},
      {"four system and tool markers without the automatic one", four_prefix_markers},
      {"automatic marker with three: every message marker removed, unchecked", three_prefix_markers,
       R"({"provider_options":{"anthropic_cache":"5m"}})"},
      {"5m tools before a 1h system marker", system_1h_tools, R"({"provider_options":{"anthropic_cache_tool_definitions":"5m"}})"},
      {"1h tools before a 5m system marker", system_5m_tools, R"({"provider_options":{"anthropic_cache_tool_definitions":"1h"}})"},
      {"automatic 1h with a 5m marker anywhere", early_5m, R"({"provider_options":{"anthropic_cache":"1h"}})"},
      {"automatic 5m against a 1h marker on the last cacheable block", last_block_1h,
       R"({"provider_options":{"anthropic_cache":"5m"}})"},
      {"automatic 1h agreeing with the last cacheable block", last_block_1h, R"({"provider_options":{"anthropic_cache":"1h"}})"},
      {"the last cacheable block falls back to the system", system_only_1h, R"({"provider_options":{"anthropic_cache":"5m"}})"},
      {"then to the last tool", tool_only_1h, R"({"provider_options":{"anthropic_cache":"5m"}})"},
      {"both automatic and message caching", thinking_last,
       R"({"provider_options":{"anthropic_cache":"5m","anthropic_cache_messages":"1h"}})"},
      {"the message marker skips a thinking-only entry", thinking_last,
       R"({"provider_options":{"anthropic_cache_messages":true}})"},
      {"an existing marker of another TTL is kept", marked_last, R"({"provider_options":{"anthropic_cache_messages":"5m"}})"},
      {"no cacheable block: nothing", nothing_cacheable, R"({"provider_options":{"anthropic_cache_messages":"1h"}})"},
      {"off values place nothing", thinking_last,
       R"({"provider_options":{"anthropic_cache":false,"anthropic_cache_messages":"30m","anthropic_cache_tool_definitions":5}})"},
      {"a ttl number reads as 5m", ttl_number.c_str(), R"({"provider_options":{"anthropic_cache":"1h"}})"},
      {"a marker without type", no_type.c_str()},
      {"a marker that is no object", not_object.c_str()},
      {"an unsupported TTL", thirty.c_str()},
      {"a marker removed by the limit is not validated", removed_bad.c_str()},
  };
  testing::GoldenFile golden("anthropic/cache_rules.golden");
  for (const auto& c : cases) golden.check(c.name, run(c));
}

TEST(AnthropicCacheTest, ExplicitCachePoints) {
  struct PointCase {
    const char* name;
    const char* blocks;
    std::vector<model::CachePoint> points;
  };
  const model::CachePoint five{model::CachePointTtl::five_minutes};
  const model::CachePoint hour{model::CachePointTtl::one_hour};
  const std::vector<PointCase> cases = {
      {"first in its part", R"([])", {model::CachePoint{}}},
      {"after a thinking block", R"([{"type":"thinking","thinking":"t"}])", {five}},
      {"after a block without type", R"([{"text":"x"}])", {five}},
      {"5m then 1h leave one 1h marker", R"([{"type":"text","text":"a"}])", {five, hour}},
      {"no TTL is 5m", R"([{"type":"document","source":{}}])", {model::CachePoint{}}},
  };
  testing::GoldenFile golden("anthropic/cache_points.golden");
  for (const auto& c : cases) {
    auto blocks = json(c.blocks);
    std::string out;
    for (const auto& point : c.points) {
      if (auto error = apply_anthropic_cache_point(blocks, point)) out = "error: " + error->text();
    }
    golden.check(c.name, out.empty() ? compact(blocks) : out);
  }
}

}  // namespace
}  // namespace quorvantis::providers::anthropic::settings
