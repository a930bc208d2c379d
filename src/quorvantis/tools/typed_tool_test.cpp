#include "quorvantis/tools/typed_tool.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/context/agent_context.hpp"
#include "quorvantis/tools/registry.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;

enum class Mode { fast, careful };
BOOST_DESCRIBE_ENUM(Mode, fast, careful)

struct Range {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("start", &Range::start), field("end", &Range::end));
  }
};

struct ReadArgs {
  std::string path;
  std::optional<Range> range;
  std::vector<std::string> tags;
  Mode mode = Mode::fast;
  std::map<std::string, std::int64_t> weights;
  base::Json extra;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("path", &ReadArgs::path), field("range", &ReadArgs::range),
                           field("tags", &ReadArgs::tags).defaulted(), field("mode", &ReadArgs::mode).defaulted(),
                           field("weights", &ReadArgs::weights).defaulted(),
                           field("extra", &ReadArgs::extra).defaulted());
  }
};

TEST(TypedFunctionTool, SchemaGeneratedOnceFromTheRecord) {
  auto tool = typed_tool<ReadArgs>("read", "Read a file.", [](ToolContext, ReadArgs) -> asio::awaitable<ToolOutcome> {
    co_return ToolResult(Json());
  });
  EXPECT_EQ(base::dump_json(tool->parameters_schema()),
            R"({"$defs":{"Range":{"properties":{"end":{"minimum":0,"type":"integer"},"start":{"minimum":0,"type":"integer"}},"required":["start"],"type":"object"}},)"
            R"("properties":{"extra":{},"mode":{"enum":["fast","careful"],"type":"string"},"path":{"type":"string"},"range":{"$ref":"#/$defs/Range"},)"
            R"("tags":{"items":{"type":"string"},"type":"array"},"weights":{"additionalProperties":{"type":"integer"},"type":"object"}},)"
            R"("required":["path"],"title":"ReadArgs","type":"object"})");
  EXPECT_EQ(tool->definition().parameters, tool->parameters_schema());
  EXPECT_EQ(tool->capability_grant_name(), "read");
}

ToolOutcome call(const Tool& tool, Json arguments) {
  return async::block_on(tool.call(ToolContext(), std::move(arguments)));
}

struct PairItem {
  static constexpr std::string_view kName = "PairItem";
  std::string from;
  bool overwrite = false;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("from", &PairItem::from).described("Source."),
                           field("overwrite", &PairItem::overwrite).defaulted_in_schema().described("Replace."));
  }
};

struct DescribedArgs {
  std::string file_path;
  std::int64_t limit = -1;
  std::uint64_t offset = 0;
  std::vector<PairItem> pairs;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("file_path", &DescribedArgs::file_path).also_read_as("path").described("Path."),
                           field("limit", &DescribedArgs::limit).defaulted_in_schema().with_format("int"),
                           field("offset", &DescribedArgs::offset).defaulted().with_format("uint"),
                           field("pairs", &DescribedArgs::pairs).also_read_as("operations").described("Pairs."));
  }
};

TEST(TypedFunctionTool, FieldDescriptionsDefaultsAndFormatsReachTheSchema) {
  auto tool = typed_tool<DescribedArgs>("pairs", std::nullopt,
                                        [](ToolContext, DescribedArgs args) -> asio::awaitable<ToolOutcome> {
                                          co_return ToolResult(Json{{"path", args.file_path},
                                                                    {"pairs", args.pairs.size()}});
                                        });
  EXPECT_EQ(base::dump_json(tool->parameters_schema()),
            R"({"$defs":{"PairItem":{"properties":{"from":{"description":"Source.","type":"string"},)"
            R"("overwrite":{"default":false,"description":"Replace.","type":"boolean"}},"required":["from"],"type":"object"}},)"
            R"("properties":{"file_path":{"description":"Path.","type":"string"},"limit":{"default":-1,"format":"int","type":"integer"},)"
            R"("offset":{"format":"uint","minimum":0,"type":"integer"},)"
            R"("pairs":{"description":"Pairs.","items":{"$ref":"#/$defs/PairItem"},"type":"array"}},)"
            R"("required":["file_path","pairs"],"title":"DescribedArgs","type":"object"})");
  // The second spellings decode like the first.
  const auto outcome = call(*tool, Json{{"path", "a"}, {"operations", {{{"from", "x"}}}}});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->value, (Json{{"path", "a"}, {"pairs", 1}}));
}

struct ClosedArgs {
  static constexpr bool kDenyUnknownFields = true;
  std::optional<std::string> note;
  std::optional<Range> range;
  double wait = 1.5;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using A = ClosedArgs;
    return std::make_tuple(field("note", &A::note).shows_default().nullable_in_schema().described("N"),
                           field("range", &A::range).nullable_in_schema(),
                           field("wait", &A::wait).default_if_missing().shows_default());
  }
};

TEST(TypedFunctionTool, NullableShownDefaultsAndClosedRecordsReachTheSchema) {
  const TypedFunctionTool<ClosedArgs>::Handler echo = [](ToolContext, ClosedArgs a) -> asio::awaitable<ToolOutcome> {
    co_return ToolResult(Json{{"note", a.note.has_value()}, {"wait", a.wait}});
  };
  auto tool = typed_tool<ClosedArgs>("closed", std::nullopt, echo);
  // A reference has no type to widen; a field missing-is-default is not required.
  EXPECT_EQ(base::dump_json(tool->parameters_schema()),
            R"({"$defs":{"Range":{"properties":{"end":{"minimum":0,"type":"integer"},"start":{"minimum":0,"type":"integer"}},"required":["start"],"type":"object"}},)"
            R"("additionalProperties":false,"properties":{"note":{"default":null,"description":"N","type":["string","null"]},)"
            R"("range":{"$ref":"#/$defs/Range"},"wait":{"default":1.5,"type":"number"}},"title":"ClosedArgs","type":"object"})");
  // What the schema shows does not change what the reader takes.
  const auto read = call(*tool, Json{{"note", nullptr}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->value, (Json{{"note", false}, {"wait", 1.5}}));
  EXPECT_FALSE(call(*tool, Json{{"wait", nullptr}}).has_value());
  EXPECT_FALSE(call(*tool, Json{{"other", 1}}).has_value());
}

TEST(NormalizeToolParametersSchema, Cases) {
  struct Case {
    Json schema;
    std::string normalized;
  };
  const std::vector<Case> cases = {
      {Json{{"$schema", "x"}, {"type", "object"}, {"properties", {{"a", Json::object()}}}, {"required", {"a"}}},
       R"({"properties":{"a":{}},"required":["a"],"type":"object"})"},
      {Json{{"title", "T"}}, R"({"properties":{},"title":"T","type":"object"})"},
      {Json{{"type", "array"}}, R"({"properties":{},"type":"array"})"},
      {Json(true), R"({"properties":{},"type":"object"})"},
  };
  for (auto c : cases) {
    normalize_tool_parameters_schema(c.schema);
    EXPECT_EQ(base::dump_json(c.schema), c.normalized);
  }
}

TEST(TypedFunctionTool, EmptyArguments) {
  auto tool = typed_tool<EmptyToolArgs>("ping", std::nullopt, [](ToolContext, EmptyToolArgs) -> asio::awaitable<ToolOutcome> {
    co_return ToolResult(Json("pong"));
  });
  EXPECT_EQ(base::dump_json(tool->parameters_schema()),
            R"({"description":"Empty object arguments for tools without input fields.","properties":{},"type":"object"})");
  for (const auto& accepted : {Json::object(), Json{{"any", 1}}, Json::array()}) {
    EXPECT_TRUE(call(*tool, accepted).has_value()) << accepted.dump();
  }
  for (const auto& refused : {Json("x"), Json(1), Json::array({1})}) {
    const auto outcome = call(*tool, refused);
    ASSERT_FALSE(outcome.has_value()) << refused.dump();
    EXPECT_EQ(outcome.error().kind(), ToolError::Kind::invalid_arguments);
    EXPECT_EQ(outcome.error().tool_name(), "ping");
  }
}

TEST(TypedFunctionTool, HooksAndDecoding) {
  auto tool = typed_tool<ReadArgs>("read", std::nullopt, [](ToolContext, ReadArgs args) -> asio::awaitable<ToolOutcome> {
    co_return ToolResult(Json(args.path));
  });
  // Decoding errors carry the typed tool's own name and the decoder's text.
  auto outcome = call(*tool, Json{{"range", {{"start", 1}}}});
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().display(), "invalid tool arguments for read: missing field `path`");

  tool->argument_hooks_.push_back([](const ToolContext&, Json& arguments) -> std::optional<ToolError> {
    arguments["path"] = "/rewritten";
    return std::nullopt;
  });
  EXPECT_EQ(call(*tool, Json::object()).value().value, "/rewritten");

  tool->argument_hooks_.insert(tool->argument_hooks_.begin(),
                               [](const ToolContext&, Json&) -> std::optional<ToolError> {
                                 return ToolError::user_error("read", "stop");
                               });
  outcome = call(*tool, Json::object());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error().message(), "stop");
}

TEST(TypedFunctionTool, WithheldDefinitionHidesTheTool) {
  auto tool = std::make_shared<TypedFunctionTool<EmptyToolArgs>>(
      TypedFunctionTool<EmptyToolArgs>("hidden", std::nullopt,
                                       [](ToolContext, EmptyToolArgs) -> asio::awaitable<ToolOutcome> {
                                         co_return ToolResult(Json());
                                       })
          .with_prepare_definition([](const context::AgentContext&, model::ToolDefinition) {
            return std::optional<model::ToolDefinition>();
          }));
  ToolRegistry registry;
  registry.insert(tool);
  const context::AgentContext context;
  const auto [definitions, report] = registry.definitions_and_availability_for_context(context);
  EXPECT_TRUE(definitions.empty());
  EXPECT_EQ(report.unavailable, (std::vector<std::string>{"hidden"}));
}

}  // namespace
}  // namespace quorvantis::tools
