#pragma once
// Which value an agent's model, tool and security configuration comes from. The agent classes
// take a catch-all `runtime_config` and the dedicated `tool_config` and `security`: a dedicated
// value wins whole over the member of `runtime_config` of the same name; nothing is merged field
// by field. Every value is JSON here; absent stands for a value not given.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "quorvantis/base/json.hpp"
#include "quorvantis/context/config.hpp"

namespace quorvantis::agent {

// Why a configuration does not read: "invalid {label}: {reason}", or the failure of a source read
// on demand, which that source's caller reports.
class ConfigSourceError {
 public:
  enum class Kind : std::uint8_t { invalid, source_failed };

  static ConfigSourceError invalid(std::string text) { return ConfigSourceError(Kind::invalid, std::move(text)); }
  static ConfigSourceError source_failed() { return ConfigSourceError(Kind::source_failed, {}); }
  Kind kind() const { return kind_; }
  const std::string& display() const { return text_; }

 private:
  ConfigSourceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <typename T>
using ConfigRead = std::expected<std::optional<T>, ConfigSourceError>;

// A value read only when a rule needs it (reading it may cost, or have effects): its JSON, absent,
// or, as the outer none, a failure its caller knows about.
using JsonSource = std::function<std::optional<std::optional<base::Json>>()>;

// A single value: its "tool_config" (or "security") member when it is an object carrying one,
// else the whole value ("invalid tool_config: …", "invalid security: …").
ConfigRead<context::ToolConfig> read_tool_config(const std::optional<base::Json>& value);
ConfigRead<context::SecurityConfig> read_security_config(const std::optional<base::Json>& value);
// The model configuration of `runtime_config`: its "model_config" member when it carries one,
// else the whole value ("invalid runtime_config: …").
ConfigRead<context::ModelConfig> read_runtime_model_config(const std::optional<base::Json>& runtime_config);

// The dedicated value when given, read as above; else the member of `runtime_config` of the same
// name ("invalid runtime_config.tool_config: …", "…security: …"); else none: the whole
// `runtime_config` never counts as one. `runtime_config` is read only when no dedicated value is
// given.
ConfigRead<context::ToolConfig> effective_tool_config(const std::optional<base::Json>& tool_config,
                                                      const JsonSource& runtime_config);
ConfigRead<context::SecurityConfig> effective_security_config(const std::optional<base::Json>& security,
                                                              const JsonSource& runtime_config);

}  // namespace quorvantis::agent
