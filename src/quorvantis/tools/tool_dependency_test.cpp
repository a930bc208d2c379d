#include "quorvantis/tools/tool_dependency.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;

TEST(ToolDependencyRequirements, ReadingDeclarations) {
  struct Case {
    std::string title;
    std::optional<Json> declaration;
    // The strict reading's JSON form; empty when the declaration is malformed.
    std::string read;
  };
  const std::string kDefault =
      R"({"context_capabilities":[],"host_capabilities":[],"profile":"legacy","shell_environment":false})";
  const std::vector<Case> cases = {
      {"no key", std::nullopt, kDefault},
      {"filtered without context set",
       Json{{"profile", "filtered"}, {"host_capabilities", Json::array()}, {"shell_environment", false}},
       R"({"context_capabilities":[],"host_capabilities":[],"profile":"filtered","shell_environment":false})"},
      {"sets sorted and collapsed, unknown keys ignored",
       Json{{"profile", "strict"},
            {"host_capabilities", {"z.env", "a.shell", "z.env", ""}},
            {"context_capabilities", {"quorvantis.context.tasks", "quorvantis.context.tasks"}},
            {"shell_environment", true},
            {"other", 1}},
       R"({"context_capabilities":["quorvantis.context.tasks"],"host_capabilities":["","a.shell","z.env"],"profile":"strict","shell_environment":true})"},
      {"not an object", Json::array(), ""},
      {"missing shell_environment", Json{{"profile", "legacy"}, {"host_capabilities", Json::array()}}, ""},
      {"capitalised profile",
       Json{{"profile", "Strict"}, {"host_capabilities", Json::array()}, {"shell_environment", false}}, ""},
      {"missing profile", Json{{"host_capabilities", Json::array()}, {"shell_environment", false}}, ""},
      {"missing host capabilities", Json{{"profile", "strict"}, {"shell_environment", false}}, ""},
      {"numeric host capability",
       Json{{"profile", "strict"}, {"host_capabilities", {1}}, {"shell_environment", false}}, ""},
      {"string shell flag",
       Json{{"profile", "strict"}, {"host_capabilities", Json::array()}, {"shell_environment", "true"}}, ""},
      {"context set as text",
       Json{{"profile", "strict"},
            {"host_capabilities", Json::array()},
            {"shell_environment", false},
            {"context_capabilities", "x"}},
       ""},
  };
  const std::string kStrictNothing =
      R"({"context_capabilities":[],"host_capabilities":[],"profile":"strict","shell_environment":false})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    base::JsonObject metadata{{"other", 1}};
    if (c.declaration) metadata["quorvantis_tool_dependencies"] = *c.declaration;
    const auto strict = try_tool_dependency_requirements(metadata);
    const auto lenient = tool_dependency_requirements(metadata);
    if (c.read.empty()) {
      EXPECT_FALSE(strict.has_value());
      EXPECT_EQ(base::dump_json(lenient.to_metadata_value()), kStrictNothing);
    } else {
      ASSERT_TRUE(strict.has_value());
      EXPECT_EQ(base::dump_json(strict->to_metadata_value()), c.read);
      EXPECT_EQ(lenient, *strict);
    }
  }
}

TEST(ToolDependencyRequirements, ContextCapabilitiesAreReplaced) {
  ToolDependencyRequirements requirements;
  requirements.context_capabilities = {"old"};
  requirements = std::move(requirements).with_context_capabilities(std::vector<std::string>{"b", "a"});
  EXPECT_EQ(requirements.context_capabilities, (std::set<std::string>{"a", "b"}));
}

TEST(NestedToolInvoker, ZeroCapacityHoldsOneRequest) {
  auto [invoker, receiver] = NestedToolInvoker::channel({"read"}, 0);
  EXPECT_EQ(invoker.allowed_tool_names(), (std::set<std::string>{"read"}));
  EXPECT_FALSE(invoker.cancellation_token().is_cancelled());

  auto [reply, answer] = async::oneshot<NestedToolReply>();
  ASSERT_TRUE(invoker.sender().try_send(NestedToolRequest{"read", Json{{"path", "a"}}, std::move(reply)}));
  auto [reply2, answer2] = async::oneshot<NestedToolReply>();
  auto full = invoker.sender().try_send(NestedToolRequest{"read", Json(), std::move(reply2)});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, async::TrySendError<NestedToolRequest>::Kind::full);

  // The run loop answers on the request's own reply channel.
  auto request = receiver.try_recv();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->tool_name, "read");
  ASSERT_TRUE(request->reply.send(NestedToolResult{Json("ok"), {}}));
  auto got = answer.try_recv();
  ASSERT_TRUE(got && *got && got->value());
  EXPECT_EQ(got->value()->value, "ok");
}

}  // namespace
}  // namespace quorvantis::tools
