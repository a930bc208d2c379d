#pragma once
// The tools of one Model Context Protocol server, declared by configuration. Nothing here talks to
// the server: every call ends as a deferred "mcp_tool_call" record that the host executes and
// answers when it resumes the run.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/tools/toolset.hpp"

namespace quorvantis::tools {

struct McpHttpTransport {
  std::string url;
  base::JsonObject headers;
  bool operator==(const McpHttpTransport&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("url", &McpHttpTransport::url),
                           field("headers", &McpHttpTransport::headers).defaulted().skip_if_empty());
  }
};

struct McpStdioTransport {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  base::JsonObject env;
  bool operator==(const McpStdioTransport&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = McpStdioTransport;
    return std::make_tuple(field("command", &T::command), field("args", &T::args).defaulted().skip_if_empty(),
                           field("cwd", &T::cwd), field("env", &T::env).defaulted().skip_if_empty());
  }
};

// How the host reaches the server. JSON: an object with one key naming the variant.
struct McpTransport {
  enum class Kind : std::uint8_t { streamable_http, sse, stdio };
  Kind kind = Kind::stdio;
  McpHttpTransport http;    // streamable_http and sse
  McpStdioTransport stdio;  // stdio

  // "streamable_http", "sse" or "stdio".
  std::string_view short_name() const;
  base::Json to_json() const;
  // The same shape with the values of "headers" and "env" left out: only their names, sorted.
  base::Json redacted_json() const;
  static base::Decoded<McpTransport> from_json(const base::Json& json);

  bool operator==(const McpTransport&) const = default;
};

struct McpToolSpec {
  std::string name;
  std::optional<std::string> description;
  base::Json parameters;
  bool task = false;
  base::JsonObject metadata;
  bool operator==(const McpToolSpec&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = McpToolSpec;
    return std::make_tuple(field("name", &T::name), field("description", &T::description),
                           field("parameters", &T::parameters).defaulted(), field("task", &T::task).defaulted(),
                           field("metadata", &T::metadata).defaulted());
  }
};

struct McpResourceSpec {
  std::string uri;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  base::JsonObject metadata;
  bool operator==(const McpResourceSpec&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = McpResourceSpec;
    return std::make_tuple(field("uri", &T::uri), field("name", &T::name), field("description", &T::description),
                           field("mime_type", &T::mime_type), field("metadata", &T::metadata).defaulted());
  }
};

struct McpPromptSpec {
  std::string name;
  std::optional<std::string> description;
  base::Json arguments;
  base::JsonObject metadata;
  bool operator==(const McpPromptSpec&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = McpPromptSpec;
    return std::make_tuple(field("name", &T::name), field("description", &T::description),
                           field("arguments", &T::arguments).defaulted(), field("metadata", &T::metadata).defaulted());
  }
};

struct McpSamplingSpec {
  bool enabled = false;
  base::JsonObject metadata;
  bool operator==(const McpSamplingSpec&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("enabled", &McpSamplingSpec::enabled).defaulted(),
                           field("metadata", &McpSamplingSpec::metadata).defaulted());
  }
};

struct McpSubscriptionSpec {
  std::string name;
  std::string target;
  base::JsonObject metadata;
  bool operator==(const McpSubscriptionSpec&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = McpSubscriptionSpec;
    return std::make_tuple(field("name", &T::name), field("target", &T::target),
                           field("metadata", &T::metadata).defaulted());
  }
};

struct McpToolsetConfig {
  std::string id;
  McpTransport transport;
  bool include_instructions = false;
  bool cache_tools = true;
  std::optional<std::string> tool_prefix;
  std::optional<std::uint64_t> read_timeout_ms;
  std::optional<std::uint64_t> init_timeout_ms;
  std::optional<std::uint64_t> exit_timeout_ms;
  std::optional<std::string> instructions;
  std::vector<McpToolSpec> tools;
  std::vector<McpResourceSpec> resources;
  std::vector<McpPromptSpec> prompts;
  std::optional<McpSamplingSpec> sampling;
  std::vector<McpSubscriptionSpec> subscriptions;

  bool operator==(const McpToolsetConfig&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = McpToolsetConfig;
    return std::make_tuple(
        field("id", &T::id), field("transport", &T::transport),
        field("include_instructions", &T::include_instructions).defaulted(),
        field("cache_tools", &T::cache_tools).defaulted(), field("tool_prefix", &T::tool_prefix),
        field("read_timeout_ms", &T::read_timeout_ms), field("init_timeout_ms", &T::init_timeout_ms),
        field("exit_timeout_ms", &T::exit_timeout_ms), field("instructions", &T::instructions),
        field("tools", &T::tools).defaulted(), field("resources", &T::resources).defaulted(),
        field("prompts", &T::prompts).defaulted(), field("sampling", &T::sampling),
        field("subscriptions", &T::subscriptions).defaulted());
  }
};

class McpTool final : public Tool {
 public:
  McpTool(std::shared_ptr<const McpToolsetConfig> config, McpToolSpec spec);

  std::string name() const override { return exposed_name_; }
  std::optional<std::string> description() const override { return spec_.description; }
  base::Json parameters_schema() const override { return spec_.parameters; }
  // The spec's metadata with the server id, transport short name, server-side name and task mark.
  base::JsonObject metadata() const override;
  CodeactEligibility codeact_eligibility(const context::AgentContext&) const override {
    return CodeactEligibility::ineligible;
  }
  // Always the deferred "mcp_tool_call" record.
  asio::awaitable<ToolOutcome> call(ToolContext context, base::Json arguments) const override;

  base::Json call_record(base::Json arguments) const;

 private:
  std::shared_ptr<const McpToolsetConfig> config_;
  McpToolSpec spec_;
  std::string exposed_name_;
};

class McpToolset final : public Toolset {
 public:
  explicit McpToolset(McpToolsetConfig config) : config_(std::make_shared<const McpToolsetConfig>(std::move(config))) {}

  // Decodes the whole configuration strictly; the error text is what the host reports.
  static std::expected<McpToolset, std::string> from_json(const base::Json& json);

  std::string name() const override { return config_->id; }
  std::optional<std::string> id() const override { return config_->id; }
  std::vector<ToolPtr> get_tools() const override;
  std::vector<ToolInstruction> get_instructions() const override;

  const McpToolsetConfig& config() const { return *config_; }

 private:
  // Immutable; shared by the tools handed out.
  std::shared_ptr<const McpToolsetConfig> config_;
};

}  // namespace quorvantis::tools

template <>
struct quorvantis::base::Codec<quorvantis::tools::McpTransport> {
  static void write(Writer& w, const quorvantis::tools::McpTransport& v) { w.value(v.to_json()); }
  static Decoded<quorvantis::tools::McpTransport> read(const Json& json) {
    return quorvantis::tools::McpTransport::from_json(json);
  }
};

QUORVANTIS_DECLARE_RECORD(quorvantis::tools::McpHttpTransport);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::McpStdioTransport);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::McpToolSpec);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::McpResourceSpec);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::McpPromptSpec);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::McpSamplingSpec);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::McpSubscriptionSpec);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::McpToolsetConfig);
