#include "quorvantis/bundles/shell_review.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/ascii.hpp"
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/helpers.hpp"
#include "quorvantis/context/context_handle.hpp"
#include "quorvantis/context/tool_dependencies.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::bundles::ShellReviewDecision);
QUORVANTIS_DEFINE_RECORD(quorvantis::bundles::ShellReviewPreviousDecision);

namespace quorvantis::bundles {

namespace policy {

std::string_view risk_level_name(ShellReviewRiskLevel level) {
  switch (level) {
    case ShellReviewRiskLevel::low:
      return "low";
    case ShellReviewRiskLevel::medium:
      return "medium";
    case ShellReviewRiskLevel::high:
      return "high";
    case ShellReviewRiskLevel::extra_high:
      break;
  }
  return "extra_high";
}

}  // namespace policy

namespace {

constexpr std::string_view kShellReviewPromptName = "shell_review";
constexpr std::string_view kShellReviewerName = "shell_command_reviewer";

constexpr std::string_view kDefaultShellReviewSystemPrompt =
    "You review shell commands before execution.\n"
    "\n"
    "Return a risk_level and concise reason. Commands below the configured risk threshold\n"
    "execute directly. Commands at or above the threshold enter the configured approval or deny policy.\n"
    "\n"
    "Risk heuristics:\n"
    "- low: read-only inspection or local developer verification such as tests, lint, type checks,\n"
    "  imports, and printing.\n"
    "- medium: bounded workspace-local state changes such as file writes/deletes, generated\n"
    "  artifact or cache cleanup/generation, chmod/chown, package changes, and local servers.\n"
    "- high: untrusted remote code execution, broad destructive workspace changes, writes outside\n"
    "  the workspace, sensitive file reads, sudo usage, or system-level package/service changes.\n"
    "- extra_high: confirmed credential exfiltration, destructive home/root deletion, explicit\n"
    "  privilege escalation, malware-like behavior, or broad external data upload.\n"
    "\n"
    "Reserve extra_high for visible catastrophic or hostile intent. Remote script execution is high by default.\n"
    "Classify Python and uv commands by the script's visible effect; `uv run python` alone is a runner. Python "
    "compileall writes __pycache__/bytecode and is medium risk. Explicit cache/bytecode generation and outbound "
    "network access need approval.\n"
    "Use workspace context for path scope. Source/package-tree wildcard deletion is broad destructive workspace "
    "change.\n"
    "Use previous shell reviews as consistency hints. When an identical or equivalent command was previously "
    "approved and the current visible effect has not expanded, lower the risk by at least one level. Repeated "
    "approved commands that remain bounded and workspace-local can be low risk.\n"
    "When a command combines safe and risky operations, classify by the riskiest operation after applying relevant "
    "previous approval context.\n"
    "Return a concise reason.\n";

std::string_view review_py_bool(bool value) { return value ? "True" : "False"; }

base::Json review_optional_text(const std::optional<std::string>& text) {
  return text ? base::Json(*text) : base::Json(nullptr);
}

// The command as written inside its block: every "</command", in any letter case, loses its power
// to close the block.
std::string escape_command_block(std::string_view command) {
  constexpr std::string_view kClosing = "</command";
  std::string out;
  out.reserve(command.size());
  for (std::size_t i = 0; i < command.size();) {
    if (command.size() - i >= kClosing.size() &&
        base::ascii_lowercase(command.substr(i, kClosing.size())) == kClosing) {
      out.append("<\\/").append(command.substr(i + 2, kClosing.size() - 2));
      i += kClosing.size();
      continue;
    }
    out += command[i++];
  }
  return out;
}

// One line per value: a line feed inside it is written as the two characters "\n".
std::string review_single_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') {
      out.append("\\n");
    } else {
      out += c;
    }
  }
  return out;
}

std::shared_ptr<ShellReviewHandle> find_shell_review_handle(const tools::ToolContext& tool_context) {
  if (const auto host = tool_context.dependencies.get<context::HostCapabilities>()) {
    if (auto handle = host->get<ShellReviewHandle>()) return handle;
  }
  return tool_context.dependencies.get<ShellReviewHandle>();
}

bool review_usage_empty(const usage::Usage& usage) { return usage == usage::Usage{}; }

}  // namespace

base::Json ShellReviewContextSnapshot::to_metadata() const {
  return base::Json{{"timeout_seconds", timeout_seconds ? base::Json(*timeout_seconds) : base::Json(nullptr)},
                    {"tool_call_id", review_optional_text(tool_call_id)},
                    {"tool_call_approved", tool_call_approved},
                    {"default_cwd", review_optional_text(default_cwd)},
                    {"allowed_paths", allowed_paths},
                    {"shell_platform", review_optional_text(shell_platform)},
                    {"shell_executable", review_optional_text(shell_executable)}};
}

std::string ShellReviewRequest::to_prompt() const {
  std::vector<std::string> lines{"Review this shell command.", "", "<command>", escape_command_block(command),
                                 "</command>", "", "<execution_context>"};
  lines.push_back("cwd: " + cwd.value_or("<default>"));
  lines.push_back(fmt::format("background: {}", review_py_bool(background)));
  lines.push_back("environment_keys: " + py_string_list(environment_keys));
  if (context) {
    lines.push_back("timeout_seconds: " +
                    (context->timeout_seconds ? std::to_string(*context->timeout_seconds) : std::string("None")));
    lines.push_back(fmt::format("tool_call_approved: {}", review_py_bool(context->tool_call_approved)));
  }
  lines.insert(lines.end(), {"</execution_context>", ""});
  if (context) {
    lines.push_back("<workspace_context>");
    lines.push_back("default_cwd: " + context->default_cwd.value_or("<unknown>"));
    lines.push_back("allowed_paths: " + py_string_list(context->allowed_paths));
    lines.push_back("shell_platform: " + context->shell_platform.value_or("<unknown>"));
    lines.push_back("shell_executable: " + context->shell_executable.value_or("<unknown>"));
    lines.insert(lines.end(), {"</workspace_context>", ""});
  }
  if (!previous_shell_reviews.empty()) {
    lines.push_back("<previous_shell_reviews>");
    std::size_t number = 0;
    for (const auto& review : previous_shell_reviews) {
      lines.push_back(fmt::format("review_{}:", ++number));
      lines.push_back(fmt::format("  approved: {}", review_py_bool(review.approved)));
      lines.push_back(fmt::format("  risk_level: {}", policy::risk_level_name(review.risk_level)));
      lines.push_back("  reason: " + review.reason);
      lines.push_back("  command: " + (review.command ? review_single_line(*review.command) : std::string("<unknown>")));
      lines.push_back("  cwd: " + (review.cwd ? review_single_line(*review.cwd) : std::string("<default>")));
    }
    lines.insert(lines.end(), {"</previous_shell_reviews>", ""});
  }
  return fmt::format("{}", fmt::join(lines, "\n"));
}

ShellReviewFingerprint ShellReviewRequest::command_fingerprint() const {
  ShellReviewFingerprint fingerprint{command, environment_keys, cwd, background};
  std::ranges::sort(fingerprint.environment_keys);
  return fingerprint;
}

base::Json ShellReviewRequest::to_approval_metadata(const ShellReviewDecision& decision) const {
  base::Json metadata{{"reviewer", kShellReviewerName},
                      {"reason", decision.reason},
                      {"risk_level", policy::risk_level_name(decision.risk_level)},
                      {"command", command},
                      {"cwd", review_optional_text(cwd)},
                      {"background", background}};
  if (context) metadata["context"] = context->to_metadata();
  if (!previous_shell_reviews.empty()) metadata["previous_shell_reviews"] = base::to_json(previous_shell_reviews);
  return metadata;
}

ShellReviewHandle::ShellReviewHandle(policy::ShellReviewConfig config, std::shared_ptr<const base::Clock> clock)
    : config_(std::move(config)), clock_(std::move(clock)) {}

void ShellReviewHandle::push_record(ShellReviewRecord record) {
  std::lock_guard lock(mutex_);
  if (records_.size() >= kShellReviewRecordLimit) records_.pop_front();
  records_.push_back(std::move(record));
}

void ShellReviewHandle::update_last_matching_approval(const std::optional<std::string>& tool_call_id,
                                                      const ShellReviewFingerprint& fingerprint) {
  std::lock_guard lock(mutex_);
  if (tool_call_id) {
    for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
      if (record->tool_call_id == tool_call_id) {
        record->approved = true;
        return;
      }
    }
  }
  for (auto record = records_.rbegin(); record != records_.rend(); ++record) {
    if (record->request.command_fingerprint() == fingerprint) {
      record->approved = true;
      return;
    }
  }
}

std::vector<ShellReviewRecord> ShellReviewHandle::records() const {
  std::lock_guard lock(mutex_);
  return {records_.begin(), records_.end()};
}

std::expected<std::shared_ptr<ShellReviewHandle>, std::string> make_shell_review_handle(
    const context::ShellReviewConfig& config, const ShellReviewModelResolver& resolve_model,
    std::shared_ptr<const base::Clock> clock) {
  policy::ShellReviewConfig resolved;
  resolved.system_prompt = config.system_prompt;
  resolved.enabled = config.enabled;
  resolved.on_needs_approval = config.on_needs_approval;
  resolved.risk_threshold = static_cast<policy::ShellReviewRiskLevel>(config.risk_threshold);
  if (config.enabled) {
    if (!config.model) return std::unexpected(std::string("shell review is enabled but names no reviewer model"));
    resolved.model = resolve_model ? resolve_model(*config.model) : nullptr;
    if (!resolved.model) {
      return std::unexpected(fmt::format("shell review model '{}' is not a known model", *config.model));
    }
  }
  return std::make_shared<ShellReviewHandle>(std::move(resolved), std::move(clock));
}

std::string py_string_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.append(", ");
    out += '\'';
    for (const char c : items[i]) {
      if (c == '\\') {
        out.append("\\\\");
      } else if (c == '\'') {
        out.append("\\'");
      } else {
        out += c;
      }
    }
    out += '\'';
  }
  out += ']';
  return out;
}

std::optional<std::string> tool_call_id(const tools::ToolContext& tool_context) {
  auto found = tool_context.metadata.find("tool_call_id");
  if (found == tool_context.metadata.end()) found = tool_context.metadata.find("quorvantis.tool_call_id");
  if (found == tool_context.metadata.end() || !found->second.is_string()) return std::nullopt;
  return found->second.get<std::string>();
}

std::vector<ShellReviewPreviousDecision> previous_shell_reviews(const ShellReviewHandle& handle,
                                                                const ShellReviewRequest& request,
                                                                const std::optional<std::string>& tool_call_id) {
  const auto records = handle.records();
  const auto fingerprint = request.command_fingerprint();
  std::vector<bool> taken(records.size(), false);
  std::vector<ShellReviewPreviousDecision> out;
  const auto pass = [&](const auto& wanted) {
    for (std::size_t i = records.size(); i-- > 0;) {
      if (taken[i] || !wanted(records[i])) continue;
      taken[i] = true;
      const auto& record = records[i];
      out.push_back({record.approved, record.decision.risk_level, record.decision.reason, record.request.command,
                     record.request.cwd});
    }
  };
  if (tool_call_id) pass([&](const ShellReviewRecord& record) { return record.tool_call_id == tool_call_id; });
  pass([&](const ShellReviewRecord& record) { return record.request.command_fingerprint() == fingerprint; });
  pass([](const ShellReviewRecord&) { return true; });
  return out;
}

std::string_view default_shell_review_system_prompt() { return kDefaultShellReviewSystemPrompt; }

model::ModelRequest shell_review_model_request(const policy::ShellReviewConfig& config,
                                               const ShellReviewRequest& request) {
  model::ModelRequest message;
  message.parts.emplace_back(
      model::SystemPromptPart{config.system_prompt.value_or(std::string(kDefaultShellReviewSystemPrompt)), {}});
  model::UserPromptPart user;
  user.content.emplace_back(model::TextContent{request.to_prompt()});
  user.name = std::string(kShellReviewPromptName);
  message.parts.emplace_back(std::move(user));
  return message;
}

model::ModelRequestParameters shell_review_request_params() {
  model::ModelRequestParameters params;
  params.output_mode = model::OutputMode::prompted;
  params.output_schema = base::Json{
      {"type", "object"},
      {"properties",
       {{"risk_level", {{"type", "string"}, {"enum", {"low", "medium", "high", "extra_high"}}}},
        {"reason", {{"type", "string"}}}}},
      {"required", {"risk_level", "reason"}},
      {"additionalProperties", false}};
  return params;
}

std::optional<ShellReviewDecision> parse_shell_review_decision(const model::ModelResponse& response) {
  const std::string output = response.text_output();
  std::string_view text = base::trim_white_space(output);
  if (text.starts_with("```")) {
    text.remove_prefix(3);
    if (text.size() > 3 && text.starts_with("json")) text.remove_prefix(4);
    // Leading white space only: the closing fence is looked for at the very end.
    const std::string_view trimmed = base::trim_white_space(text);
    text = trimmed.empty() ? std::string_view() : text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
    if (text.ends_with("```")) {
      text.remove_suffix(3);
      text = base::trim_white_space(text);
    }
  }
  if (auto decision = base::from_json_text<ShellReviewDecision>(text)) return std::move(*decision);
  const std::size_t open = text.find('{');
  const std::size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return std::nullopt;
  if (auto decision = base::from_json_text<ShellReviewDecision>(text.substr(open, close - open + 1))) {
    return std::move(*decision);
  }
  return std::nullopt;
}

void ShellReviewModelTrace::record_response(const model::ModelResponse& response) const {
  if (!span) return;
  span->record_event(
      runtime::SpanEvent("quorvantis.model.response")
          .with_attribute("gen_ai.response",
                          base::Json{{"finish_reason", response.finish_reason ? base::to_json(*response.finish_reason)
                                                                              : base::Json(nullptr)},
                                     {"model_name", review_optional_text(response.model_name)},
                                     {"part_count", response.parts.size()},
                                     {"redacted", true},
                                     {"text_chars", base::utf8_scalar_count(response.text_output())}})
          .with_attribute("gen_ai.usage.input_tokens", response.usage.input_tokens)
          .with_attribute("gen_ai.usage.output_tokens", response.usage.output_tokens));
}

ShellReviewModelTrace shell_review_model_trace(const tools::ToolContext& tool_context,
                                               const model::ModelAdapter& model) {
  ShellReviewModelTrace trace{
      model::ModelRequestContext(core::RunId(tool_context.run_id), core::ConversationId(tool_context.conversation_id))
          .with_trace_context(tool_context.trace_context),
      std::nullopt};
  const auto recorder = tool_context.dependencies.get<runtime::TraceRecorderHandle>();
  if (!recorder || !recorder->recorder) return trace;
  auto spec = runtime::SpanSpec("gen_ai.inference")
                  .with_attribute("gen_ai.operation.name", "chat")
                  .with_attribute("gen_ai.agent.id", "shell_review")
                  .with_attribute("gen_ai.conversation.id", tool_context.conversation_id)
                  .with_attribute("quorvantis.run.id", tool_context.run_id)
                  .with_attribute("gen_ai.request.model", model.model_name());
  if (auto provider = model.provider_name()) spec = std::move(spec).with_attribute("gen_ai.provider.name", *provider);
  trace.span = runtime::ActiveSpan::start(recorder->recorder, std::move(spec), tool_context.trace_context, "cancelled");
  trace.span->record_event(
      runtime::SpanEvent("quorvantis.model.request")
          .with_attribute("quorvantis.model.message_count", 1)
          .with_attribute("quorvantis.model.has_output_schema", true)
          .with_attribute("gen_ai.request",
                          base::Json{{"message_count", 1}, {"output_schema_name", nullptr}, {"redacted", true}}));
  trace.request_context = std::move(trace.request_context).with_trace_context(trace.span->context());
  return trace;
}

void record_shell_review_usage(const tools::ToolContext& tool_context, const model::ModelResponse& response) {
  if (review_usage_empty(response.usage)) return;
  if (auto handle = tool_context.dependencies.get<context::UsageContextHandle>()) handle->add_usage(response.usage);
}

boost::asio::awaitable<ShellReviewOutcome> review_shell_command_or_block(
    ShellReviewContextSnapshot context, std::vector<std::string> environment_keys,
    const tools::ToolContext& tool_context, std::string command, std::optional<std::string> cwd,
    std::uint64_t timeout_seconds, bool background) {
  const auto handle = find_shell_review_handle(tool_context);
  if (!handle) co_return ShellReviewOutcome::run();

  if (!context.timeout_seconds) context.timeout_seconds = timeout_seconds;
  context.tool_call_id = tool_call_id(tool_context);
  context.tool_call_approved =
      tool_context.approval && std::holds_alternative<tools::ToolApproved>(*tool_context.approval);
  std::ranges::sort(environment_keys);
  ShellReviewRequest request{context, std::move(command), std::move(environment_keys), {}, std::move(cwd), background};
  const auto fingerprint = request.command_fingerprint();

  if (context.tool_call_approved) {
    handle->update_last_matching_approval(context.tool_call_id, fingerprint);
    co_return ShellReviewOutcome::run();
  }
  request.previous_shell_reviews = previous_shell_reviews(*handle, request, context.tool_call_id);

  const auto& config = handle->config();
  ShellReviewDecision decision{policy::ShellReviewRiskLevel::low, std::string(kShellReviewDisabledReason)};
  if (config.enabled && config.model) {
    auto trace = shell_review_model_trace(tool_context, *config.model);
    model::ModelCall call(model::MessageList{shell_review_model_request(config, request)}, config.model_settings,
                          shell_review_request_params(), trace.request_context);
    auto response = co_await config.model->request_stream_final(std::move(call));
    if (!response) {
      if (trace.span) trace.span->close(runtime::SpanStatus::failed("model_error"));
      co_return ShellReviewOutcome::fail(
          tool_execution_error(kShellExecTool, "Shell review failed: " + response.error().display()));
    }
    if (trace.span) {
      trace.record_response(*response);
      trace.span->close(runtime::SpanStatus::ok());
    }
    record_shell_review_usage(tool_context, *response);
    auto parsed = parse_shell_review_decision(*response);
    if (!parsed) {
      co_return ShellReviewOutcome::fail(tool_execution_error(
          kShellExecTool, "Shell review model returned an invalid decision: " + response->text_output()));
    }
    decision = std::move(*parsed);
  }

  ShellReviewRecord record{request, decision, context.tool_call_id, handle->now(), false};
  if (!config.enabled || decision.risk_level < config.risk_threshold) {
    record.approved = true;
    handle->push_record(std::move(record));
    co_return ShellReviewOutcome::run();
  }
  handle->push_record(std::move(record));
  if (config.on_needs_approval == context::ShellReviewAction::defer) {
    co_return ShellReviewOutcome::fail(
        tools::ToolError::approval_required(request.to_approval_metadata(decision), std::string(kShellExecTool)));
  }
  co_return ShellReviewOutcome::respond(tools::ToolResult(
      base::Json{{"stdout", ""},
                 {"stderr", ""},
                 {"return_code", 1},
                 {"error", "Shell command blocked by review: " + decision.reason},
                 {"shell_review", base::to_json(decision)}}));
}

}  // namespace quorvantis::bundles
