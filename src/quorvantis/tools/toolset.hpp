#pragma once
// A named group of tools with instructions for the model and an optional lifecycle (prepare for a
// context, enter before first use, exit after a run), the plain static toolset, and the reports
// and errors of lifecycle steps.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/core/events.hpp"
#include "quorvantis/tools/tool.hpp"

namespace quorvantis::tools {

// Text for the model that belongs to a group of tools; the group is also its registry key.
struct ToolInstruction {
  std::string group;
  std::string content;
  bool dynamic = false;

  ToolInstruction() = default;
  ToolInstruction(std::string group, std::string content) : group(std::move(group)), content(std::move(content)) {}

  // <tool-instruction name="group">content</tool-instruction>, escaped, without a line break.
  std::string render_xml() const;
  base::Json to_json() const;

  bool operator==(const ToolInstruction&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("group", &ToolInstruction::group), field("content", &ToolInstruction::content),
                           field("dynamic", &ToolInstruction::dynamic).defaulted());
  }
};

struct ToolsetLifecyclePolicy {
  std::optional<std::uint64_t> initialization_timeout_ms;
  std::optional<std::uint64_t> read_timeout_ms;
  std::optional<std::uint64_t> exit_timeout_ms;
  bool enter_before_prepare = false;
  bool exit_after_run = false;
  bool fail_on_unavailable = false;

  // The timeouts only when present, the three flags always; keys sorted.
  base::Json to_json() const;

  bool operator==(const ToolsetLifecyclePolicy&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = ToolsetLifecyclePolicy;
    return std::make_tuple(field("initialization_timeout_ms", &P::initialization_timeout_ms),
                           field("read_timeout_ms", &P::read_timeout_ms),
                           field("exit_timeout_ms", &P::exit_timeout_ms),
                           field("enter_before_prepare", &P::enter_before_prepare).defaulted(),
                           field("exit_after_run", &P::exit_after_run).defaulted(),
                           field("fail_on_unavailable", &P::fail_on_unavailable).defaulted());
  }
};

enum class ToolsetLifecycleState : std::uint8_t { initialized, unavailable, failed, refreshed, closed };

std::string_view toolset_lifecycle_state_name(ToolsetLifecycleState state);
// "toolset_" and the state's name.
std::string toolset_lifecycle_event_kind(ToolsetLifecycleState state);

struct ToolsetLifecycleReport {
  std::string name;
  std::optional<std::string> id;
  ToolsetLifecycleState state = ToolsetLifecycleState::initialized;
  std::uint64_t tool_count = 0;
  std::uint64_t instruction_count = 0;
  std::optional<std::string> message;
  base::JsonObject metadata;

  // Every key present; an absent id or message is null.
  base::Json into_payload() const;
  core::AgentEvent into_event() const;

  bool operator==(const ToolsetLifecycleReport&) const = default;
};

class ToolsetLifecycleError {
 public:
  enum class Kind : std::uint8_t { unavailable, failed, timed_out };

  static ToolsetLifecycleError unavailable(std::string name, std::string message) {
    return {Kind::unavailable, std::move(name), std::move(message), 0};
  }
  static ToolsetLifecycleError failed(std::string name, std::string message) {
    return {Kind::failed, std::move(name), std::move(message), 0};
  }
  static ToolsetLifecycleError timed_out(std::uint64_t timeout_ms, std::string name) {
    return {Kind::timed_out, std::move(name), {}, timeout_ms};
  }

  Kind kind() const { return kind_; }
  const std::string& name() const { return name_; }
  const std::string& message() const { return message_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }

  // The report of the failed step: counts 0, state unavailable or failed.
  ToolsetLifecycleReport to_report(std::optional<std::string> id) const;
  std::string display() const;

  bool operator==(const ToolsetLifecycleError&) const = default;

 private:
  ToolsetLifecycleError(Kind kind, std::string name, std::string message, std::uint64_t timeout_ms)
      : kind_(kind), name_(std::move(name)), message_(std::move(message)), timeout_ms_(timeout_ms) {}
  Kind kind_;
  std::string name_;
  std::string message_;
  std::uint64_t timeout_ms_;
};

struct ToolsetPreparation {
  std::vector<ToolPtr> tools;
  std::vector<ToolInstruction> instructions;
  ToolsetLifecycleReport report;

  static ToolsetPreparation initialized(std::string name, std::optional<std::string> id, std::vector<ToolPtr> tools,
                                        std::vector<ToolInstruction> instructions);
};

using PreparationOutcome = std::expected<ToolsetPreparation, ToolsetLifecycleError>;
using LifecycleOutcome = std::expected<ToolsetLifecycleReport, ToolsetLifecycleError>;

class Toolset {
 public:
  virtual ~Toolset() = default;

  virtual std::string name() const = 0;
  virtual std::optional<std::string> id() const { return std::nullopt; }
  virtual std::vector<ToolPtr> get_tools() const = 0;
  // Apply to those of the toolset's tools that give no value of their own.
  virtual std::optional<std::uint64_t> max_retries() const { return std::nullopt; }
  virtual std::optional<std::uint64_t> timeout_ms() const { return std::nullopt; }
  virtual std::vector<ToolInstruction> get_instructions() const = 0;
  virtual ToolsetLifecyclePolicy lifecycle_policy() const { return {}; }
  // Default: the tools and instructions as they are, state initialized.
  virtual asio::awaitable<PreparationOutcome> prepare_with_context(const context::AgentContext& context) const;
  // Default: a report of the tool and instruction counts, state initialized.
  virtual asio::awaitable<LifecycleOutcome> enter_with_context(const context::AgentContext& context) const;
  // Default: a report with counts 0, state closed.
  virtual asio::awaitable<LifecycleOutcome> exit_with_context(const context::AgentContext& context) const;
};

using ToolsetPtr = std::shared_ptr<const Toolset>;

// A fixed group of tools, built once and then read-only.
class StaticToolset final : public Toolset {
 public:
  explicit StaticToolset(std::string name) : name_(std::move(name)) {}

  StaticToolset with_id(std::string id) &&;
  StaticToolset with_tool(ToolPtr tool) &&;
  StaticToolset with_tools(std::vector<ToolPtr> tools) &&;
  StaticToolset with_instruction(ToolInstruction instruction) &&;
  StaticToolset with_max_retries(std::uint64_t max_retries) &&;
  StaticToolset with_timeout_ms(std::uint64_t timeout_ms) &&;

  std::string name() const override { return name_; }
  std::optional<std::string> id() const override { return id_; }
  std::vector<ToolPtr> get_tools() const override { return tools_; }
  std::optional<std::uint64_t> max_retries() const override { return max_retries_; }
  std::optional<std::uint64_t> timeout_ms() const override { return timeout_ms_; }
  std::vector<ToolInstruction> get_instructions() const override { return instructions_; }

 private:
  std::string name_;
  std::optional<std::string> id_;
  std::vector<ToolPtr> tools_;
  std::vector<ToolInstruction> instructions_;
  std::optional<std::uint64_t> max_retries_;
  std::optional<std::uint64_t> timeout_ms_;
};

}  // namespace quorvantis::tools

QUORVANTIS_DECLARE_RECORD(quorvantis::tools::ToolInstruction);
QUORVANTIS_DECLARE_RECORD(quorvantis::tools::ToolsetLifecyclePolicy);
