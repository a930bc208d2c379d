#include "quorvantis/bundles/context_tools.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/dependency_assembly.hpp"

namespace quorvantis::bundles {
namespace {

using base::Json;

tools::ToolPtr context_tool(std::string_view name) {
  for (auto& tool : context_tools()->get_tools()) {
    if (tool->name() == name) return tool;
  }
  return nullptr;
}

// Calls the tool as the registry does: a store assembled from the context by the tool's own
// declaration, and the handles written back afterwards.
tools::ToolOutcome call_on_context(context::AgentContext& context, std::string_view name, Json arguments) {
  const auto tool = context_tool(name);
  const auto assembly = tools::assemble_tool_dependencies(context, *tool);
  tools::ToolContext tool_context;
  tool_context.dependencies = assembly.store;
  auto outcome = async::block_on(tool->call(std::move(tool_context), std::move(arguments)));
  assembly.apply_to(context);
  return outcome;
}

struct OperationCase {
  std::string name;
  std::string tool;
  Json arguments;
  Json value;
};

TEST(ContextTools, AnswerOperationRecords) {
  const std::vector<OperationCase> cases = {
      {"summarize one word", "summarize", {{"content", "w"}},
       {{"operation", "summarize"},
        {"payload", {{"auto_load_files", Json::array()}, {"content", "w"}, {"rendered", "# Context Summary\n\nw"}}}}},
      {"summarize empty content", "summarize", {{"content", ""}, {"auto_load_files", nullptr}},
       {{"operation", "summarize"},
        {"payload", {{"auto_load_files", Json::array()}, {"content", ""}, {"rendered", "# Context Summary\n\n"}}}}},
      {"summarize repeated files", "summarize", {{"content", "s"}, {"auto_load_files", {"a.rs", "a.rs"}}},
       {{"operation", "summarize"},
        {"payload", {{"auto_load_files", {"a.rs", "a.rs"}}, {"content", "s"}, {"rendered", "# Context Summary\n\ns"}}}}},
      {"note without value", "note", {{"key", "user-language"}},
       {{"operation", "note"}, {"payload", {{"key", "user-language"}, {"value", nullptr}}}}},
      {"note with value", "note", {{"key", "k"}, {"value", "v"}},
       {{"operation", "note"}, {"payload", {{"key", "k"}, {"value", "v"}}}}},
      {"note_get without key", "note_get", Json::object(),
       {{"operation", "note_get"}, {"payload", {{"key", nullptr}}}}},
      {"thinking by its second name", "thinking", {{"content", "x"}},
       {{"operation", "thinking"}, {"payload", {{"thought", "x"}}}}},
      {"thinking", "thinking", {{"thought", "y"}}, {{"operation", "thinking"}, {"payload", {{"thought", "y"}}}}},
  };
  for (const auto& c : cases) {
    context::AgentContext context;
    const auto outcome = call_on_context(context, c.tool, c.arguments);
    ASSERT_TRUE(outcome.has_value()) << c.name << ": " << outcome.error().message();
    EXPECT_EQ(outcome->value, c.value) << c.name;
    EXPECT_FALSE(outcome->app_value || outcome->model_content || outcome->user_content) << c.name;
    EXPECT_TRUE(outcome->metadata.empty() && outcome->private_metadata.empty()) << c.name;
  }
}

TEST(ContextTools, SummarizeWritesTheHandoffBack) {
  context::AgentContext context;
  const auto outcome =
      call_on_context(context, "summarize", {{"content", "done"}, {"auto_load_files", {"a.rs", "b.rs", "a.rs"}}});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(context.handoff_message, "# Context Summary\n\ndone");
  EXPECT_EQ(context.tool_state.auto_load_files, (std::vector<std::string>{"a.rs", "b.rs"}));
}

TEST(ContextTools, SummarizeWithoutTheHandoffHandleRecordsNothing) {
  tools::ToolContext tool_context;
  const auto outcome = async::block_on(context_tool("summarize")->call(std::move(tool_context), {{"content", "x"}}));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(),
            tools::ToolError::user_error("summarize", "summarize requires the context handoff capability"));
}

TEST(ContextTools, NotesNeitherStoreNorRead) {
  context::AgentContext context;
  context.notes.notes.emplace("user-language", "de");
  const auto before = context.notes;
  ASSERT_TRUE(call_on_context(context, "note", {{"key", "user-language"}}).has_value());
  ASSERT_TRUE(call_on_context(context, "note", {{"key", "fresh"}, {"value", "v"}}).has_value());
  const auto read = call_on_context(context, "note_get", {{"key", "user-language"}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, (Json{{"operation", "note_get"}, {"payload", {{"key", "user-language"}}}}));
  EXPECT_EQ(context.notes, before);
}

TEST(ContextTools, MissingRequiredArgumentsAreRefusedBeforeTheHandler) {
  for (const auto& [tool, arguments] : std::vector<std::pair<std::string, Json>>{
           {"summarize", Json::object()}, {"note", {{"value", "v"}}}, {"thinking", Json::object()},
           {"summarize", {{"content", 3}}}}) {
    context::AgentContext context;
    const auto outcome = call_on_context(context, tool, arguments);
    ASSERT_FALSE(outcome.has_value()) << tool;
    EXPECT_EQ(outcome.error().kind(), tools::ToolError::Kind::invalid_arguments) << tool;
    EXPECT_FALSE(context.handoff_message) << tool;
  }
}

TEST(ContextTools, ToolsetIsGolden) {
  const auto toolset = context_tools();
  EXPECT_EQ(toolset->name(), "context");
  EXPECT_EQ(toolset->id(), "context");
  const auto instructions = toolset->get_instructions();
  ASSERT_EQ(instructions.size(), 3u);
  EXPECT_EQ(instructions[0], tools::ToolInstruction("summarize", std::string(kSummarizeInstruction)));
  EXPECT_EQ(instructions[1], tools::ToolInstruction("note", std::string(kNoteInstruction)));
  EXPECT_EQ(instructions[2], tools::ToolInstruction("thinking", std::string(kThinkingInstruction)));
  EXPECT_NE(toolset, context_tools());

  const std::string strict =
      R"({"auto_inherit":true,"bundle":"context","quorvantis_tool_dependencies":{"context_capabilities":[],)"
      R"("host_capabilities":[],"profile":"strict","shell_environment":false}})";
  const std::vector<std::tuple<std::string, std::string, bool, std::string>> expected = {
      {"summarize", "Summarize current work and clear context to start fresh.", true,
       R"({"auto_inherit":true,"bundle":"context","quorvantis_context_management":true,)"
       R"("quorvantis_tool_dependencies":{"context_capabilities":["quorvantis.context.handoff"],)"
       R"("host_capabilities":[],"profile":"filtered","shell_environment":false}})"},
      {"note", "Create, update, or delete a note entry.", false, strict},
      {"note_get", "Read note entries by key, or list all note entries.", false, strict},
      {"thinking", "Think about something without obtaining new information or making changes.", false, strict},
  };
  const auto tools = toolset->get_tools();
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& [name, description, sequential, metadata] = expected[i];
    EXPECT_EQ(tools[i]->name(), name);
    EXPECT_EQ(tools[i]->description(), description) << name;
    EXPECT_EQ(tools[i]->sequential().value_or(false), sequential) << name;
    EXPECT_EQ(Json(tools[i]->metadata()).dump(), metadata) << name;
  }
}

TEST(ContextTools, SchemasShowTheModelFacingFields) {
  const auto schema_of = [](std::string_view name) { return context_tool(name)->parameters_schema(); };
  const auto thinking = schema_of("thinking");
  EXPECT_EQ(thinking["properties"].size(), 1u);
  EXPECT_EQ(thinking["properties"]["thought"]["description"], "A thought in markdown format.");
  EXPECT_EQ(thinking["required"], Json::array({"thought"}));
  EXPECT_EQ(schema_of("summarize")["required"], Json::array({"content"}));
  EXPECT_EQ(schema_of("summarize")["properties"]["auto_load_files"]["description"],
            "File paths the resumed agent may need to inspect after summary.\n\nOnly the paths are added to a "
            "reminder; file contents are not loaded into context.");
  EXPECT_EQ(schema_of("note")["properties"]["value"]["description"],
            "Content to store. Omit or set to null to delete the entry.");
  EXPECT_EQ(schema_of("note_get")["properties"]["key"]["description"],
            "The note key to retrieve. Omit to list all notes.");
}

}  // namespace
}  // namespace quorvantis::bundles
