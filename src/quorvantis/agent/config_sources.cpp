#include "quorvantis/agent/config_sources.hpp"

#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/record.hpp"

namespace quorvantis::agent {

namespace {

struct Source {
  std::string_view member;
  std::string_view label;          // of the value given on its own
  std::string_view runtime_label;  // of the member of `runtime_config`
};

constexpr Source kToolConfig{"tool_config", "tool_config", "runtime_config.tool_config"};
constexpr Source kSecurity{"security", "security", "runtime_config.security"};
constexpr Source kModelConfig{"model_config", "runtime_config", ""};

// The member when `json` is an object carrying it (null included).
const base::Json* member_of(const base::Json& json, std::string_view member) {
  if (!json.is_object()) return nullptr;
  auto found = json.find(member);
  return found == json.end() ? nullptr : &*found;
}

template <typename T>
ConfigRead<T> decode(const base::Json& json, std::string_view label) {
  auto decoded = base::from_json<T>(json);
  if (!decoded) {
    return std::unexpected(ConfigSourceError::invalid(fmt::format("invalid {}: {}", label, decoded.error().display())));
  }
  return std::optional<T>(std::move(*decoded));
}

template <typename T>
ConfigRead<T> read_single(const std::optional<base::Json>& value, const Source& source) {
  if (!value) return std::optional<T>();
  const base::Json* member = member_of(*value, source.member);
  return decode<T>(member ? *member : *value, source.label);
}

template <typename T>
ConfigRead<T> read_effective(const std::optional<base::Json>& dedicated, const JsonSource& runtime_config,
                             const Source& source) {
  if (dedicated) return read_single<T>(dedicated, source);
  auto whole = runtime_config();
  if (!whole) return std::unexpected(ConfigSourceError::source_failed());
  const base::Json* member = *whole ? member_of(**whole, source.member) : nullptr;
  if (!member) return std::optional<T>();
  return decode<T>(*member, source.runtime_label);
}

}  // namespace

ConfigRead<context::ToolConfig> read_tool_config(const std::optional<base::Json>& value) {
  return read_single<context::ToolConfig>(value, kToolConfig);
}

ConfigRead<context::SecurityConfig> read_security_config(const std::optional<base::Json>& value) {
  return read_single<context::SecurityConfig>(value, kSecurity);
}

ConfigRead<context::ModelConfig> read_runtime_model_config(const std::optional<base::Json>& runtime_config) {
  return read_single<context::ModelConfig>(runtime_config, kModelConfig);
}

ConfigRead<context::ToolConfig> effective_tool_config(const std::optional<base::Json>& tool_config,
                                                      const JsonSource& runtime_config) {
  return read_effective<context::ToolConfig>(tool_config, runtime_config, kToolConfig);
}

ConfigRead<context::SecurityConfig> effective_security_config(const std::optional<base::Json>& security,
                                                              const JsonSource& runtime_config) {
  return read_effective<context::SecurityConfig>(security, runtime_config, kSecurity);
}

}  // namespace quorvantis::agent
