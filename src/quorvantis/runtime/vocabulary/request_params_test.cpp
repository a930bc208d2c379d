#include "quorvantis/runtime/vocabulary/request_params.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::runtime {
namespace {

using Params = model::ModelRequestParameters;

model::ToolDefinition tool_def(std::string name, std::string description) {
  model::ToolDefinition out;
  out.name = std::move(name);
  out.description = std::move(description);
  out.parameters = base::Json::object();
  return out;
}

model::NativeToolDefinition native(std::string type, int version) {
  return {.tool_type = std::move(type), .config = {{"v", version}}};
}

model::PreparedInstruction instruction(std::string text, bool dynamic = false) {
  return {.text = std::move(text), .dynamic = dynamic};
}

model::ThinkingSettings thinking(std::string effort, std::optional<std::uint32_t> budget,
                                 std::optional<std::string> summary) {
  model::ThinkingSettings out;
  out.effort = std::move(effort);
  out.budget_tokens = budget;
  out.summary = std::move(summary);
  return out;
}

// Every field of the parameters, one row each: what the base holds, what the overlay holds, and
// what the merge must give. Rows that set nothing on one side check that the other side survives.
TEST(MergeRequestParams, FieldTable) {
  using Set = std::function<void(Params&)>;
  struct Case {
    const char* field;
    Set base;
    Set overlay;
    Set expected;
  };
  const Set none = [](Params&) {};
  const std::vector<Case> cases = {
      {"tools: base wins on a name, base duplicates kept, overlay duplicates dropped",
       [](Params& p) {
         p.tools = {tool_def("a", "base a"), tool_def("b", "base b"), tool_def("a", "base a again")};
       },
       [](Params& p) {
         p.tools = {tool_def("c", "overlay c"), tool_def("a", "overlay a"), tool_def("c", "overlay c again")};
       },
       [](Params& p) {
         p.tools = {tool_def("a", "base a"), tool_def("b", "base b"), tool_def("a", "base a again"),
                    tool_def("c", "overlay c")};
       }},
      {"tools: overlay only", none, [](Params& p) { p.tools = {tool_def("x", "x")}; },
       [](Params& p) { p.tools = {tool_def("x", "x")}; }},
      {"native_tools: keyed by type, base wins",
       [](Params& p) { p.native_tools = {native("web_search", 1)}; },
       [](Params& p) { p.native_tools = {native("code", 2), native("web_search", 2)}; },
       [](Params& p) { p.native_tools = {native("web_search", 1), native("code", 2)}; }},
      {"output_schema: overlay's", [](Params& p) { p.output_schema = base::Json{{"type", "object"}}; },
       [](Params& p) { p.output_schema = base::Json{{"type", "array"}}; },
       [](Params& p) { p.output_schema = base::Json{{"type", "array"}}; }},
      {"output_schema: base's when overlay has none", [](Params& p) { p.output_schema = base::Json(1); }, none,
       [](Params& p) { p.output_schema = base::Json(1); }},
      {"output_mode: overlay's", [](Params& p) { p.output_mode = model::OutputMode::text; },
       [](Params& p) { p.output_mode = model::OutputMode::tool; },
       [](Params& p) { p.output_mode = model::OutputMode::tool; }},
      {"output_mode: base's when unset", [](Params& p) { p.output_mode = model::OutputMode::prompted; }, none,
       [](Params& p) { p.output_mode = model::OutputMode::prompted; }},
      {"instructions: concatenated, duplicates kept",
       [](Params& p) { p.instructions = {instruction("one"), instruction("two", true)}; },
       [](Params& p) { p.instructions = {instruction("one"), instruction("three")}; },
       [](Params& p) {
         p.instructions = {instruction("one"), instruction("two", true), instruction("one"), instruction("three")};
       }},
      {"thinking: overlay's whole, no field mixing",
       [](Params& p) { p.thinking = thinking("high", 2048, "auto"); },
       [](Params& p) { p.thinking = thinking("low", std::nullopt, std::nullopt); },
       [](Params& p) { p.thinking = thinking("low", std::nullopt, std::nullopt); }},
      {"thinking: base's when overlay has none", [](Params& p) { p.thinking = thinking("high", 1, std::nullopt); },
       none, [](Params& p) { p.thinking = thinking("high", 1, std::nullopt); }},
      {"allow flags: each overlay's when set, false included",
       [](Params& p) {
         p.allow_text_output = true;
         p.allow_image_output = true;
       },
       [](Params& p) { p.allow_text_output = false; },
       [](Params& p) {
         p.allow_text_output = false;
         p.allow_image_output = true;
       }},
      {"allow flags: overlay only", none, [](Params& p) { p.allow_image_output = false; },
       [](Params& p) { p.allow_image_output = false; }},
      {"http.timeout_ms and endpoint_url: each overlay's when set",
       [](Params& p) {
         p.http.timeout_ms = 1000;
         p.http.endpoint_url = "https://base.example/v1";
       },
       [](Params& p) { p.http.timeout_ms = 0; },
       [](Params& p) {
         p.http.timeout_ms = 0;
         p.http.endpoint_url = "https://base.example/v1";
       }},
      {"http.headers: union, overlay wins a key",
       [](Params& p) { p.http.headers = {{"a", "1"}, {"b", "1"}}; },
       [](Params& p) { p.http.headers = {{"a", "2"}, {"c", "3"}}; },
       [](Params& p) { p.http.headers = {{"a", "2"}, {"b", "1"}, {"c", "3"}}; }},
      {"http.extra_body and metadata: union, overlay wins a key, values whole",
       [](Params& p) {
         p.http.extra_body = {{"a", {{"deep", 1}}}, {"b", 1}};
         p.http.metadata = {{"m", 1}};
       },
       [](Params& p) {
         p.http.extra_body = {{"a", {{"other", 2}}}, {"c", nullptr}};
         p.http.metadata = {{"m", 1.0}, {"n", "x"}};
       },
       [](Params& p) {
         p.http.extra_body = {{"a", {{"other", 2}}}, {"b", 1}, {"c", nullptr}};
         p.http.metadata = {{"m", 1.0}, {"n", "x"}};
       }},
      {"extra_body and metadata: union, overlay wins a key",
       [](Params& p) {
         p.extra_body = {{"a", 1}, {"b", 1}};
         p.metadata = {{"trace", "base"}};
       },
       [](Params& p) {
         p.extra_body = {{"a", 2}, {"c", 3}};
         p.metadata = {{"trace", "overlay"}, {"extra", true}};
       },
       [](Params& p) {
         p.extra_body = {{"a", 2}, {"b", 1}, {"c", 3}};
         p.metadata = {{"extra", true}, {"trace", "overlay"}};
       }},
  };
  for (const auto& c : cases) {
    Params base_params, overlay, expected;
    c.base(base_params);
    c.overlay(overlay);
    c.expected(expected);
    const Params before = base_params;
    const Params merged = merge_request_params(base_params, overlay);
    EXPECT_EQ(base::to_json_text(merged), base::to_json_text(expected)) << c.field;
    EXPECT_TRUE(base::exact_equal(merged, expected)) << c.field;
    EXPECT_EQ(base::to_json_text(base_params), base::to_json_text(before)) << c.field << ": base changed";
  }
}

// An overlay that sets nothing gives back the base unchanged, every field filled.
TEST(MergeRequestParams, EmptyOverlayCopiesBase) {
  Params full;
  full.tools = {tool_def("a", "a")};
  full.native_tools = {native("web_search", 1)};
  full.output_schema = base::Json{{"type", "object"}};
  full.output_mode = model::OutputMode::native_json_schema;
  full.instructions = {instruction("be brief")};
  full.thinking = thinking("medium", 10, "auto");
  full.allow_text_output = false;
  full.allow_image_output = true;
  full.http.timeout_ms = 5;
  full.http.endpoint_url = "https://e.example";
  full.http.headers = {{"h", "v"}};
  full.http.extra_body = {{"x", 1}};
  full.http.metadata = {{"y", 2}};
  full.extra_body = {{"z", 3}};
  full.metadata = {{"w", 4}};
  const Params merged = merge_request_params(full, Params{});
  EXPECT_TRUE(base::exact_equal(merged, full)) << base::to_json_text(merged);
}

}  // namespace
}  // namespace quorvantis::runtime
