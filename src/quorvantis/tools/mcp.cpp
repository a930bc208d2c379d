#include "quorvantis/tools/mcp.hpp"

#include <array>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/tools/combinators.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::tools {

namespace {

constexpr std::array<std::string_view, 3> kVariantKeys{"StreamableHttp", "Sse", "Stdio"};
constexpr std::array<std::string_view, 3> kShortNames{"streamable_http", "sse", "stdio"};

base::Json names_of(const base::JsonObject& map) {
  base::Json names = base::Json::array();
  for (const auto& [key, value] : map) names.push_back(key);
  return names;
}

}  // namespace

std::string_view McpTransport::short_name() const { return kShortNames[static_cast<std::size_t>(kind)]; }

base::Json McpTransport::to_json() const {
  const auto key = std::string(kVariantKeys[static_cast<std::size_t>(kind)]);
  return base::Json{{key, kind == Kind::stdio ? base::to_json(stdio) : base::to_json(http)}};
}

base::Json McpTransport::redacted_json() const {
  base::Json json = to_json();
  base::Json& body = json.begin().value();
  for (const char* secret : {"headers", "env"}) {
    if (auto it = body.find(secret); it != body.end()) *it = names_of(it->get_ref<const base::JsonObject&>());
  }
  return json;
}

base::Decoded<McpTransport> McpTransport::from_json(const base::Json& json) {
  if (!json.is_object()) return std::unexpected(base::decode_error::invalid_type(json, "enum McpTransport"));
  if (json.size() != 1) {
    return std::unexpected(base::decode_error::invalid_length(json.size(), "map with a single key"));
  }
  const auto& [key, body] = *json.get_ref<const base::JsonObject&>().begin();
  McpTransport transport;
  for (std::size_t i = 0; i < kVariantKeys.size(); ++i) {
    if (key != kVariantKeys[i]) continue;
    transport.kind = static_cast<Kind>(i);
    if (transport.kind == Kind::stdio) {
      auto stdio = base::from_json<McpStdioTransport>(body);
      if (!stdio) return base::forward_error(std::move(stdio));
      transport.stdio = std::move(*stdio);
    } else {
      auto http = base::from_json<McpHttpTransport>(body);
      if (!http) return base::forward_error(std::move(http));
      transport.http = std::move(*http);
    }
    return transport;
  }
  return std::unexpected(base::decode_error::unknown_variant(key, kVariantKeys));
}

McpTool::McpTool(std::shared_ptr<const McpToolsetConfig> config, McpToolSpec spec)
    : config_(std::move(config)), spec_(std::move(spec)) {
  exposed_name_ = config_->tool_prefix && !config_->tool_prefix->empty()
                      ? prefixed_name(*config_->tool_prefix, spec_.name)
                      : spec_.name;
}

base::JsonObject McpTool::metadata() const {
  auto metadata = spec_.metadata;
  metadata.insert_or_assign("mcp_server_id", config_->id);
  metadata.insert_or_assign("mcp_transport", config_->transport.short_name());
  metadata.insert_or_assign("mcp_tool_name", spec_.name);
  if (spec_.task) metadata.insert_or_assign("mcp_task", true);
  return metadata;
}

base::Json McpTool::call_record(base::Json arguments) const {
  // The transport's header and environment values are usually credentials: the record travels
  // into histories and stores, so it names them without their values. The host holds the full
  // configuration under the server id.
  return base::Json{{"kind", "mcp_tool_call"},
                    {"server_id", config_->id},
                    {"transport", config_->transport.redacted_json()},
                    {"tool_name", spec_.name},
                    {"exposed_name", exposed_name_},
                    {"arguments", std::move(arguments)},
                    {"task", spec_.task}};
}

asio::awaitable<ToolOutcome> McpTool::call(ToolContext, base::Json arguments) const {
  co_return std::unexpected(ToolError::call_deferred(call_record(std::move(arguments)), exposed_name_));
}

std::expected<McpToolset, std::string> McpToolset::from_json(const base::Json& json) {
  auto config = base::from_json<McpToolsetConfig>(json);
  if (!config) return std::unexpected(fmt::format("invalid MCP toolset config: {}", config.error().message));
  if (base::trim_white_space(config->id).empty()) return std::unexpected(std::string("MCP toolset id must not be empty"));
  return McpToolset(std::move(*config));
}

std::vector<ToolPtr> McpToolset::get_tools() const {
  std::vector<ToolPtr> tools;
  tools.reserve(config_->tools.size());
  for (const auto& spec : config_->tools) tools.push_back(std::make_shared<McpTool>(config_, spec));
  return tools;
}

std::vector<ToolInstruction> McpToolset::get_instructions() const {
  if (!config_->include_instructions || !config_->instructions) return {};
  return {ToolInstruction(fmt::format("mcp:{}", config_->id), *config_->instructions)};
}

}  // namespace quorvantis::tools

QUORVANTIS_DEFINE_RECORD(quorvantis::tools::McpHttpTransport);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::McpStdioTransport);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::McpToolSpec);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::McpResourceSpec);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::McpPromptSpec);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::McpSamplingSpec);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::McpSubscriptionSpec);
QUORVANTIS_DEFINE_RECORD(quorvantis::tools::McpToolsetConfig);
