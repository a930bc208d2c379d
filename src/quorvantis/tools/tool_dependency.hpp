#pragma once
// What a tool declares it needs in its call's dependency store (read from its metadata, falling
// back to the strictest profile when the declaration is malformed), and the channel through which
// a running tool asks the run loop to execute other tools.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "quorvantis/async/channel.hpp"
#include "quorvantis/async/oneshot.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/core/cancellation_token.hpp"

namespace quorvantis::tools {

enum class ToolDependencyProfile : std::uint8_t { legacy = 0, filtered = 1, strict = 2 };

std::string_view tool_dependency_profile_name(ToolDependencyProfile profile);

struct ToolDependencyRequirements {
  ToolDependencyProfile profile = ToolDependencyProfile::legacy;
  std::set<std::string> host_capabilities;
  std::set<std::string> context_capabilities;
  bool shell_environment = false;

  // Replaces the context capability set.
  template <class Names>
  ToolDependencyRequirements with_context_capabilities(const Names& names) && {
    context_capabilities.clear();
    for (const auto& name : names) context_capabilities.emplace(name);
    return std::move(*this);
  }

  // All four keys, sets sorted.
  base::Json to_metadata_value() const;

  bool operator==(const ToolDependencyRequirements&) const = default;
};

// The declaration under "quorvantis_tool_dependencies": the default when the key is missing, none
// when it is malformed.
std::optional<ToolDependencyRequirements> try_tool_dependency_requirements(const base::JsonObject& metadata);
// Lenient: a malformed declaration gets the strict profile with nothing granted.
ToolDependencyRequirements tool_dependency_requirements(const base::JsonObject& metadata);

// The answer to a nested call that produced a result.
struct NestedToolResult {
  base::Json value;
  base::JsonObject metadata;
};

// The answer to a nested call that produced none; the run loop that serves the calls chooses the
// kind and the text.
struct NestedToolError {
  enum class Kind : std::uint8_t { not_allowed, limit_exceeded, failed, cancelled };
  Kind kind = Kind::failed;
  std::string message;
};

using NestedToolReply = std::expected<NestedToolResult, NestedToolError>;

struct NestedToolRequest {
  std::string tool_name;
  base::Json arguments;
  async::OneshotSender<NestedToolReply> reply;
};

// The handle a tool uses to send nested calls; the run loop keeps the receiving end.
class NestedToolInvoker {
 public:
  static constexpr std::string_view kDependencyKey = "quorvantis_tools::nested::NestedToolInvoker";

  // A queue with room for max(capacity, 1) requests.
  static std::pair<NestedToolInvoker, async::Receiver<NestedToolRequest>> channel(
      std::set<std::string> allowed_tool_names, std::size_t capacity);

  const async::Sender<NestedToolRequest>& sender() const { return sender_; }
  const std::set<std::string>& allowed_tool_names() const { return *allowed_; }
  const core::CancellationToken& cancellation_token() const { return cancellation_token_; }

 private:
  NestedToolInvoker(async::Sender<NestedToolRequest> sender, std::shared_ptr<const std::set<std::string>> allowed)
      : sender_(std::move(sender)), allowed_(std::move(allowed)) {}

  async::Sender<NestedToolRequest> sender_;
  std::shared_ptr<const std::set<std::string>> allowed_;
  core::CancellationToken cancellation_token_;
};

}  // namespace quorvantis::tools
