#include "quorvantis/bundles/context_tools.hpp"

#include <memory>
#include <utility>

#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/runtime/offered_tools/run_toolsets.hpp"

namespace quorvantis::bundles {

namespace {

using ContextToolTask = boost::asio::awaitable<tools::ToolOutcome>;

base::Json optional_text(const std::optional<std::string>& text) { return text ? base::Json(*text) : base::Json(); }

ContextToolTask run_summarize(tools::ToolContext tool_context, SummarizeArgs args) {
  const auto handoff = tool_context.dependencies.get<context::ContextHandoffHandle>();
  if (!handoff) co_return std::unexpected(tool_user_error(kSummarizeTool, std::string(kSummarizeNeedsHandoffMessage)));
  auto files = std::move(args.auto_load_files).value_or(std::vector<std::string>{});
  std::string rendered = std::string(kSummaryHeading) + "\n\n" + args.content;
  handoff->set_handoff(rendered, files);
  co_return operation(kSummarizeTool, base::Json{{"auto_load_files", std::move(files)},
                                                 {"content", std::move(args.content)},
                                                 {"rendered", std::move(rendered)}});
}

ContextToolTask run_note(tools::ToolContext, NoteSetArgs args) {
  co_return operation(kNoteTool, base::Json{{"key", std::move(args.key)}, {"value", optional_text(args.value)}});
}

ContextToolTask run_note_get(tools::ToolContext, NoteGetArgs args) {
  co_return operation(kNoteGetTool, base::Json{{"key", optional_text(args.key)}});
}

ContextToolTask run_thinking(tools::ToolContext, ThinkingArgs args) {
  co_return operation(kThinkingTool, base::Json{{"thought", std::move(args.thought)}});
}

base::JsonObject summarize_tool_metadata() {
  const std::string_view handoff[] = {context::kHandoffCapability};
  auto requirements = default_tool_requirements().with_context_capabilities(handoff);
  auto metadata = tool_metadata_with_dependencies(kContextBundle, true, false, requirements);
  metadata.emplace(runtime::kContextManagementKey, true);
  return metadata;
}

}  // namespace

base::JsonObject strict_context_tool_metadata() {
  return tool_metadata_with_dependencies(kContextBundle, true, false, strict_tool_requirements({}));
}

tools::ToolsetPtr context_tools() {
  std::vector<tools::ToolPtr> tools{
      static_sequential_tool_with_metadata<SummarizeArgs>(std::string(kSummarizeTool),
                                                          "Summarize current work and clear context to start fresh.",
                                                          summarize_tool_metadata(), run_summarize),
      static_tool_with_metadata<NoteSetArgs>(std::string(kNoteTool), "Create, update, or delete a note entry.",
                                             strict_context_tool_metadata(), run_note),
      static_tool_with_metadata<NoteGetArgs>(std::string(kNoteGetTool),
                                             "Read note entries by key, or list all note entries.",
                                             strict_context_tool_metadata(), run_note_get),
      static_tool_with_metadata<ThinkingArgs>(
          std::string(kThinkingTool), "Think about something without obtaining new information or making changes.",
          strict_context_tool_metadata(), run_thinking),
  };
  return std::make_shared<const tools::StaticToolset>(
      tools::StaticToolset(std::string(kContextToolsetName))
          .with_id(std::string(kContextToolsetName))
          .with_instruction({std::string(kSummarizeTool), std::string(kSummarizeInstruction)})
          .with_instruction({std::string(kNoteTool), std::string(kNoteInstruction)})
          .with_instruction({std::string(kThinkingTool), std::string(kThinkingInstruction)})
          .with_tools(std::move(tools)));
}

}  // namespace quorvantis::bundles
