#include "quorvantis/tools/error.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/writer.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::tools {
namespace {

using base::Json;
using test_support::call_of;

struct ErrorCase {
  ToolError error;
  bool is_error;
  std::string content;
  std::string metadata;
};

std::string dump(const Json& json) { return base::dump_json(json); }
std::string dump(const base::JsonObject& map) { return base::dump_json(Json(map)); }

const model::ToolCallPart kCall = call_of("call_1", "model_name", Json{{"path", "a.txt"}});

// Every kind's return, byte for byte. The call's name is the one the model used; the tool named in
// the content is the error's.
const std::vector<ErrorCase>& error_cases() {
  static const std::vector<ErrorCase> cases = {
      {ToolError::not_found("say \"hi\""), false,
       R"({"error":"tool not found: say \"hi\"","how_to_fix":"Use one of the tools advertised in the current tool list. Check the exact tool name, namespace, and whether the tool is available in this agent context.","kind":"not_found","message":"tool \"say \\\"hi\\\"\" is not registered for this run","model_retryable":false,"retry_requires_corrected_input":true,"retryable":true,"runtime_retryable":false,"success":false,"tool":"say \"hi\"","unexpected":false})",
       R"({"error_kind":"not_found","how_to_fix":"Use one of the tools advertised in the current tool list. Check the exact tool name, namespace, and whether the tool is available in this agent context.","message":"tool \"say \\\"hi\\\"\" is not registered for this run","model_retryable":false,"retry_requires_corrected_input":true,"retryable":true,"runtime_retryable":false,"tool":"say \"hi\"","unexpected":false})"},
      {ToolError::invalid_arguments("read", "missing field `path`"), true,
       R"({"error":"invalid tool arguments for read: missing field `path`","how_to_fix":"Correct the tool arguments so they match the tool's JSON schema and retry the same tool call. Include required fields, use the documented field names and types, and avoid unsupported values.","kind":"invalid_arguments","message":"missing field `path`","model_retryable":true,"retry_requires_corrected_input":true,"retryable":true,"runtime_retryable":true,"success":false,"tool":"read","unexpected":false})",
       R"({"error_kind":"invalid_arguments","how_to_fix":"Correct the tool arguments so they match the tool's JSON schema and retry the same tool call. Include required fields, use the documented field names and types, and avoid unsupported values.","message":"missing field `path`","model_retryable":true,"retry_requires_corrected_input":true,"retryable":true,"runtime_retryable":true,"tool":"read","unexpected":false})"},
      {ToolError::execution("read", "disk gone"), true,
       R"({"error":"tool read failed: disk gone","how_to_fix":"This looks like an unexpected tool/runtime failure. The runtime may retry the same tool call automatically. If it still fails, inspect the message and choose a safer alternative or report the tool/provider issue.","kind":"execution","message":"disk gone","model_retryable":false,"retry_requires_corrected_input":false,"retryable":true,"runtime_retryable":false,"success":false,"tool":"read","unexpected":true})",
       R"({"error_kind":"execution","how_to_fix":"This looks like an unexpected tool/runtime failure. The runtime may retry the same tool call automatically. If it still fails, inspect the message and choose a safer alternative or report the tool/provider issue.","message":"disk gone","model_retryable":false,"retry_requires_corrected_input":false,"retryable":true,"runtime_retryable":false,"tool":"read","unexpected":true})"},
      {ToolError::user_error("read", "no environment"), true,
       R"({"error":"tool read user error: no environment","how_to_fix":"This is an application or integration usage error, not a model-correctable tool failure. Fix the runtime/tool wiring, required dependencies, or call path before retrying.","kind":"user_error","message":"no environment","model_retryable":false,"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"success":false,"tool":"read","unexpected":false})",
       R"({"error_kind":"user_error","how_to_fix":"This is an application or integration usage error, not a model-correctable tool failure. Fix the runtime/tool wiring, required dependencies, or call path before retrying.","message":"no environment","model_retryable":false,"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"tool":"read","unexpected":false})"},
      {ToolError::timeout(1500, "read"), true,
       R"({"error":"tool read timed out after 1500ms","how_to_fix":"Retry with a larger timeout, reduce the amount of work, or run long-running work in background mode when the tool supports it.","kind":"timeout","message":"tool execution exceeded the 1500ms timeout","model_retryable":false,"retry_requires_corrected_input":true,"retryable":true,"runtime_retryable":false,"success":false,"tool":"read","unexpected":false})",
       R"({"error_kind":"timeout","how_to_fix":"Retry with a larger timeout, reduce the amount of work, or run long-running work in background mode when the tool supports it.","message":"tool execution exceeded the 1500ms timeout","model_retryable":false,"retry_requires_corrected_input":true,"retryable":true,"runtime_retryable":false,"timeout_ms":1500,"tool":"read","unexpected":false})"},
      {ToolError::cancelled("read", "run cancelled"), true,
       R"({"error":"tool read cancelled: run cancelled","how_to_fix":"The owning agent run requested cancellation. Do not retry inside the cancelled run; resume or start a new run if work should continue.","kind":"cancelled","message":"run cancelled","model_retryable":false,"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"success":false,"tool":"read","unexpected":false})",
       R"({"error_kind":"cancelled","how_to_fix":"The owning agent run requested cancellation. Do not retry inside the cancelled run; resume or start a new run if work should continue.","message":"run cancelled","model_retryable":false,"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"tool":"read","unexpected":false})"},
      {ToolError::feedback("read", "file is empty"), false,
       R"({"error":"tool read returned feedback: file is empty","how_to_fix":"Use this feedback to choose the next step; do not repeat the same call unchanged unless the underlying condition changed: file is empty","kind":"feedback","message":"file is empty","model_retryable":false,"retry_requires_corrected_input":false,"retryable":true,"runtime_retryable":false,"success":false,"tool":"read","unexpected":false})",
       R"({"error_kind":"feedback","how_to_fix":"Use this feedback to choose the next step; do not repeat the same call unchanged unless the underlying condition changed: file is empty","message":"file is empty","model_retryable":false,"retry_requires_corrected_input":false,"retryable":true,"runtime_retryable":false,"tool":"read","unexpected":false})"},
      {ToolError::model_retry("read", "use an absolute path"), true,
       R"({"error":"tool read requested model retry: use an absolute path","how_to_fix":"Follow this correction request and call the tool again with adjusted arguments: use an absolute path","kind":"model_retry","message":"use an absolute path","model_retryable":true,"retry_requires_corrected_input":true,"retryable":true,"runtime_retryable":true,"success":false,"tool":"read","unexpected":false})",
       R"({"error_kind":"model_retry","how_to_fix":"Follow this correction request and call the tool again with adjusted arguments: use an absolute path","message":"use an absolute path","model_retryable":true,"retry_requires_corrected_input":true,"retryable":true,"runtime_retryable":true,"tool":"read","unexpected":false})"},
      {ToolError::approval_required(Json{{"reason", "writes"}}, "write"), true,
       R"({"error":"tool write requires approval","how_to_fix":"Wait for the approval decision. If approval is denied, change the plan or arguments before trying again.","kind":"approval_required","message":"tool call requires approval before execution","model_retryable":false,"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"success":false,"tool":"write","unexpected":false})",
       R"({"approval":{"reason":"writes"},"control_flow":"approval_required","error_kind":"approval_required","how_to_fix":"Wait for the approval decision. If approval is denied, change the plan or arguments before trying again.","message":"tool call requires approval before execution","model_retryable":false,"quorvantis.approval_tool_arguments":{"path":"a.txt"},"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"tool":"write","unexpected":false})"},
      {ToolError::call_deferred(Json{{"kind", "client_tool_call"}}, "write"), true,
       R"({"error":"tool write call deferred","how_to_fix":"Wait for the deferred result or use the runtime/session mechanism that resumes deferred tool calls. Do not immediately repeat the same call unless the deferral target changed.","kind":"call_deferred","message":"tool call was deferred to an external worker or later run","model_retryable":false,"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"success":false,"tool":"write","unexpected":false})",
       R"({"control_flow":"call_deferred","deferred":{"kind":"client_tool_call"},"error_kind":"call_deferred","how_to_fix":"Wait for the deferred result or use the runtime/session mechanism that resumes deferred tool calls. Do not immediately repeat the same call unless the deferral target changed.","message":"tool call was deferred to an external worker or later run","model_retryable":false,"retry_requires_corrected_input":false,"retryable":false,"runtime_retryable":false,"tool":"write","unexpected":false})"},
  };
  return cases;
}

TEST(ErrorReturn, EveryKindBareAndInsideNestedWrappers) {
  for (const auto& c : error_cases()) {
    SCOPED_TRACE(c.error.display());
    const auto bare = error_return(kCall, c.error);
    EXPECT_EQ(bare.tool_call_id, "call_1");
    EXPECT_EQ(bare.name, "model_name");
    EXPECT_EQ(bare.is_error, c.is_error);
    EXPECT_EQ(dump(bare.content), c.content);
    EXPECT_EQ(dump(bare.metadata), c.metadata);
    EXPECT_TRUE(bare.private_metadata.empty());
    EXPECT_FALSE(bare.app_value || bare.user_content);
    EXPECT_EQ(c.error.unexpected(), c.error.kind() == ToolError::Kind::execution);

    // Wrappers change nothing the model sees; their maps merge with the outer one winning.
    const auto inner = ToolError::with_private_metadata(c.error, {{"a", "inner"}, {"b", 1}});
    const auto outer = ToolError::with_private_metadata(inner, {{"a", "outer"}, {"c", true}});
    EXPECT_EQ(outer.display(), c.error.display());
    EXPECT_EQ(tool_error_metadata(outer).first, tool_error_metadata(c.error).first);
    EXPECT_EQ(outer.unexpected(), c.error.unexpected());
    const auto wrapped = error_return(kCall, outer);
    EXPECT_EQ(wrapped.is_error, c.is_error);
    EXPECT_EQ(dump(wrapped.content), c.content);
    EXPECT_EQ(dump(wrapped.metadata), c.metadata);
    EXPECT_EQ(dump(wrapped.private_metadata), R"({"a":"outer","b":1,"c":true})");
    EXPECT_EQ(outer.unwrapped(), inner);
  }
}

TEST(ErrorReturn, EmptyPrivateMetadataAddsNoWrapper) {
  const auto error = ToolError::execution("t", "boom");
  const auto same = ToolError::with_private_metadata(error, {});
  EXPECT_FALSE(same.is_wrapper());
  EXPECT_EQ(same, error);
  EXPECT_TRUE(ToolError::with_private_metadata(error, {{"k", 1}}).is_wrapper());
}

TEST(ErrorReturn, NotFoundQuotesControlCharacters) {
  const auto part = error_return(kCall, ToolError::not_found("a\tb\\c\x01"));
  EXPECT_EQ(part.content["message"], "tool \"a\\tb\\\\c\\u{1}\" is not registered for this run");
}

TEST(RetryErrorReturn, OnlyExecutionErrorsRecordTheRetries) {
  const auto invalid = ToolError::invalid_arguments("t", "bad");
  EXPECT_EQ(retry_error_return(kCall, invalid, 2, 3), error_return(kCall, invalid));

  const auto wrapped = ToolError::with_private_metadata(ToolError::execution("t", "boom"), {{"k", 1}});
  const auto part = retry_error_return(kCall, wrapped, 2, 3);
  EXPECT_EQ(part.metadata.at("tool_retry"), 2);
  EXPECT_EQ(part.metadata.at("max_retries"), 3);
  EXPECT_EQ(part.content["tool_retry"], 2);
  EXPECT_EQ(part.content["max_retries"], 3);
  EXPECT_TRUE(part.content["tool_retry"].is_number_unsigned());
  EXPECT_EQ(part.private_metadata.at("k"), 1);
}

TEST(SuccessReturn, TakesTheResultOver) {
  struct Case {
    std::string title;
    ToolResult result;
    bool is_error;
    Json content;
  };
  const std::vector<Case> cases = {
      {"plain value", ToolResult(Json{{"ok", 1}}), false, Json{{"ok", 1}}},
      {"model content replaces the value", ToolResult(Json("value")).with_model_content("for the model"), false,
       "for the model"},
      {"boolean marker", ToolResult(Json(1)).with_metadata({{"quorvantis_tool_result_is_error", true}}), true, 1},
      {"string marker is no marker", ToolResult(Json(1)).with_metadata({{"quorvantis_tool_result_is_error", "true"}}),
       false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const auto part = success_return(kCall, c.result);
    EXPECT_EQ(part.is_error, c.is_error);
    EXPECT_EQ(part.content, c.content);
    EXPECT_EQ(part.metadata, c.result.metadata);
  }

  auto full = ToolResult(Json(1))
                  .with_app_value(Json{{"app", true}})
                  .with_user_content("shown")
                  .with_private_metadata({{"secret", 1}})
                  .with_metadata({{"m", 2}});
  const auto part = success_return(kCall, std::move(full));
  EXPECT_EQ(part.tool_call_id, "call_1");
  EXPECT_EQ(part.name, "model_name");
  EXPECT_EQ(*part.app_value, (Json{{"app", true}}));
  EXPECT_EQ(*part.user_content, "shown");
  EXPECT_EQ(dump(part.private_metadata), R"({"secret":1})");
  EXPECT_EQ(dump(part.metadata), R"({"m":2})");
}

}  // namespace
}  // namespace quorvantis::tools
