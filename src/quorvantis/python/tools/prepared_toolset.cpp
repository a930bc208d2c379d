#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/expected.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/future_error.hpp"
#include "quorvantis/python/tools/python_toolsets.hpp"
#include "quorvantis/python/tools/toolset.hpp"
#include "quorvantis/python/tools/toolset_context.hpp"
#include "quorvantis/python/type_builder.hpp"
#include "quorvantis/tools/wrapper.hpp"

namespace quorvantis::python {

namespace {

namespace asio = boost::asio;

constexpr const char* kDuplicatePreparedDefinitions = "prepared callback returned duplicate tool definitions";

// An inner tool offered to the model under the definition a prepared-toolset callback returned;
// calls go to the inner tool unchanged.
class PreparedDefinitionTool final : public tools::WrapperTool {
 public:
  PreparedDefinitionTool(model::ToolDefinition definition, tools::ToolPtr tool)
      : WrapperTool(std::move(tool)), definition_(std::move(definition)) {}

  std::optional<std::string> capability_grant_name() const override { return Tool::capability_grant_name(); }
  tools::CodeactEligibility codeact_eligibility(const context::AgentContext& context) const override {
    return Tool::codeact_eligibility(context);
  }
  model::ToolDefinition definition() const override { return definition_; }
  std::optional<model::ToolDefinition> prepare_definition(const context::AgentContext&,
                                                          model::ToolDefinition) const override {
    return definition_;
  }

 private:
  model::ToolDefinition definition_;
};

// The definition a prepared tool offers in `context`, or nothing when it offers none there.
std::optional<model::ToolDefinition> available_definition(const tools::Tool& tool,
                                                          const context::AgentContext& context) {
  if (!tool.is_available(context)) return std::nullopt;
  return tool.prepare_definition(context, tool.definition());
}

// What the callback answered: nothing when it left the definitions alone (None). The lock must be
// held; false with an exception set.
bool definitions_from_callback_value(ModuleState& state, PyObject* value,
                                     std::optional<std::vector<model::ToolDefinition>>& out) {
  if (value == Py_None) return true;
  auto json = conversion::py_to_json(state, value);
  if (!json) return false;
  out = conversion::decode_record<std::vector<model::ToolDefinition>>(*json, "prepared definitions");
  return out.has_value();
}

// Wraps another toolset and lets a Python callback choose, per preparation, which of its available
// tools the model sees and under which definitions. Immutable; serves any number of runs at once.
class PythonPreparedToolset final : public tools::WrapperToolset, public PythonHoldingToolset {
 public:
  PythonPreparedToolset(tools::ToolsetPtr inner, callbacks::HeldCallback callback)
      : WrapperToolset(std::move(inner), "_prepared", ".prepared"), callback_(std::move(callback)) {}

  asio::awaitable<tools::PreparationOutcome> prepare_with_context(const context::AgentContext& context) const override {
    auto prepared = co_await inner()->prepare_with_context(context);
    if (!prepared) co_return prepared;
    std::vector<model::ToolDefinition> offered;
    for (const tools::ToolPtr& tool : prepared->tools) {
      if (auto definition = available_definition(*tool, context)) offered.push_back(std::move(*definition));
    }
    auto outcome = co_await call_toolset_callback(callback_, context, base::to_json(offered));
    std::optional<std::vector<model::ToolDefinition>> returned;
    {
      RuntimeGil gil;
      callbacks::require(gil);
      if (!outcome) co_return std::unexpected(callback_error(outcome.error().exception.get()));
      bool read = definitions_from_callback_value(callback_.state(), outcome->get(), returned);
      outcome->reset();
      if (!read) co_return std::unexpected(callback_error(fetch_exception().get()));
    }
    auto tools = wrap_prepared_tools(std::move(prepared->tools), std::move(returned), context);
    if (!tools) co_return base::forward_error(std::move(tools));
    const std::size_t tool_count = tools->size(), instruction_count = prepared->instructions.size();
    co_return tools::ToolsetPreparation{std::move(*tools), std::move(prepared->instructions),
                                        wrapper_report(std::move(prepared->report), tool_count, instruction_count)};
  }

  int traverse(visitproc visit, void* arg) const override {
    if (int failed = callback_.traverse(visit, arg)) return failed;
    return traverse_sole_owned_toolset(inner(), visit, arg);
  }
  void clear() const override {
    callback_.clear();
    clear_sole_owned_toolset(inner());
  }

 protected:
  std::vector<tools::ToolPtr> transform_tools(std::vector<tools::ToolPtr> tools) const override { return tools; }

 private:
  // The final tools in the inner order: the available ones, each under its returned definition when
  // the callback returned a list (tools it left out are hidden for this preparation).
  std::expected<std::vector<tools::ToolPtr>, tools::ToolsetLifecycleError> wrap_prepared_tools(
      std::vector<tools::ToolPtr> inner_tools, std::optional<std::vector<model::ToolDefinition>> returned,
      const context::AgentContext& context) const {
    std::vector<tools::ToolPtr> available;
    std::set<std::string> offered;
    for (tools::ToolPtr& tool : inner_tools) {
      auto definition = available_definition(*tool, context);
      if (!definition) continue;
      offered.insert(std::move(definition->name));
      available.push_back(std::move(tool));
    }
    if (!returned) return available;
    std::map<std::string, model::ToolDefinition> chosen;
    for (model::ToolDefinition& definition : *returned) {
      if (!offered.contains(definition.name)) {
        return std::unexpected(failed(fmt::format("prepared callback returned unknown tool definition {}",
                                                  base::debug_quote(definition.name))));
      }
      std::string name = definition.name;
      if (!chosen.emplace(std::move(name), std::move(definition)).second) {
        return std::unexpected(failed(kDuplicatePreparedDefinitions));
      }
    }
    std::vector<tools::ToolPtr> final_tools;
    for (tools::ToolPtr& tool : available) {
      auto found = chosen.find(tool->name());
      if (found == chosen.end()) continue;
      final_tools.push_back(std::make_shared<const PreparedDefinitionTool>(found->second, std::move(tool)));
    }
    return final_tools;
  }

  tools::ToolsetLifecycleError failed(std::string message) const {
    return tools::ToolsetLifecycleError::failed(name(), std::move(message));
  }

  // The lock must be held.
  tools::ToolsetLifecycleError callback_error(PyObject* exception) const {
    return failed(fmt::format("python prepared toolset callback failed: {}", describe_exception(exception)));
  }

  callbacks::HeldCallback callback_;
};

constexpr auto kPreparedToolset =
    signature("prepared_toolset", arg<Ref>("toolset"), arg<Ref>("callback"), arg<Ref>("event_loop"));

Ref prepared_toolset(Call call, Ref toolset_object, Ref callback, Ref event_loop) {
  tools::ToolsetPtr inner = toolset_of(call.state, toolset_object.get());
  if (!inner) return name_argument_error("toolset");
  return wrap_toolset(call.state,
                      std::make_shared<const PythonPreparedToolset>(
                          std::move(inner), callbacks::HeldCallback(ModuleRef(call.state), GilSafeRef(std::move(callback)),
                                                                    GilSafeRef(std::move(event_loop)))));
}

}  // namespace

Ref create_prepared_toolset(PyObject* module) {
  return make_function(function<kPreparedToolset, prepared_toolset>("Build a prepared-callback toolset wrapper."),
                       module);
}

}  // namespace quorvantis::python
