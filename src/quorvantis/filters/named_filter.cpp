#include "quorvantis/filters/named_filter.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/filters/compact_capability.hpp"
#include "quorvantis/filters/context_injection.hpp"
#include "quorvantis/filters/filter_table.hpp"
#include "quorvantis/filters/geometry_media.hpp"
#include "quorvantis/filters/media_capability.hpp"
#include "quorvantis/filters/media_compress.hpp"
#include "quorvantis/filters/media_preflight.hpp"
#include "quorvantis/filters/media_split.hpp"
#include "quorvantis/filters/message.hpp"
#include "quorvantis/filters/outside_turns.hpp"
#include "quorvantis/filters/reasoning.hpp"
#include "quorvantis/filters/tool_args.hpp"

namespace quorvantis::filters::named {

namespace {

using Messages = std::vector<model::ModelMessage>;

// The table position of a name written in the code; a name outside the table does not compile.
consteval std::size_t named_filter_slot(std::string_view name) {
  for (std::size_t slot = 0; slot < kFilterNames.size(); ++slot) {
    if (kFilterNames[slot] == name) return slot;
  }
  throw std::invalid_argument("not a filter name");
}

compact::CacheFriendlyCompactCapability build_compaction_capability(CompactionInputs inputs) {
  auto capability = compact::CacheFriendlyCompactCapability::create(std::move(inputs.model))
                        .with_settings(std::move(inputs.settings))
                        .with_request_parameters(std::move(inputs.request_parameters));
  if (!inputs.trace_recorder) return capability;
  return std::move(capability).with_trace_recorder(std::move(inputs.trace_recorder));
}

// Room for what a step appends to the history this list becomes (the response, the next request):
// those appends then go in place instead of copying the whole history once more.
constexpr std::size_t kAppendRoom = 4;

Messages take_messages(model::MessageHistory history) { return std::move(history.mutate(kAppendRoom)); }

}  // namespace

NamedFilterCapability::NamedFilterCapability(std::string_view name, MediaUploaderPtr media_uploader,
                                             bool initial_auto_load)
    : table_index_(filter_index(name)),
      media_uploader_(std::move(media_uploader)),
      initial_auto_load_(initial_auto_load) {
  if (!table_index_) unknown_name_ = std::string(name);
}

std::string_view NamedFilterCapability::name() const {
  return table_index_ ? kFilterNames[*table_index_] : std::string_view(unknown_name_);
}

runtime::CapabilitySpec NamedFilterCapability::spec() const {
  return runtime::CapabilitySpec(filter_capability_id(name())).with_ordering(filter_capability_ordering(name()));
}

runtime::CapabilityTask<model::MessageHistory> NamedFilterCapability::prepare_model_messages_with_context(
    runtime::AgentRunState& run, runtime::AgentContext& context, model::MessageHistory history) const {
  // Every filter records itself in the last request, so the history is changed in any case: the
  // list is taken over, or copied when others share it.
  Messages messages = take_messages(std::move(history));
  // Only the upload and the process listing wait on anything outside; the media filters go to the
  // blocking pool only for an image that has to be decoded.
  const std::size_t slot = table_index_.value_or(kFilterNames.size());
  switch (slot) {
    case named_filter_slot("geometry_media"): {
      auto admitted = geometry::geometry_media_admission_filter(run, context, std::move(messages));
      if (!admitted) co_return std::unexpected(runtime::CapabilityError::failed(std::move(admitted.error())));
      messages = std::move(*admitted);
      break;
    }
    case named_filter_slot("reasoning_normalize"):
      messages = reasoning::reasoning_normalize_filter(std::move(messages));
      break;
    case named_filter_slot("media_split"):
      messages = co_await split::media_split_filter(run, context, std::move(messages));
      break;
    case named_filter_slot("media_compress"):
      messages = co_await compression::media_compress_filter(run, context, std::move(messages));
      break;
    case named_filter_slot("media_preflight"):
      messages = preflight::media_preflight_filter(run, context, std::move(messages));
      break;
    case named_filter_slot("media_upload"):
      if (media_uploader_) {
        messages = co_await upload::media_upload_filter(std::move(messages), run, context, media_uploader_);
      }
      break;
    case named_filter_slot("tool_args"):
      messages = tool_args::tool_args_filter(std::move(messages));
      break;
    case named_filter_slot("handoff"):
      messages = context_injection::handoff_filter(run, context, std::move(messages));
      break;
    case named_filter_slot("auto_load_files"):
      messages = context_injection::auto_load_files_filter(std::move(messages), run, context, !initial_auto_load_);
      break;
    case named_filter_slot("capability"):
      messages = capability::media_capability_filter(context, std::move(messages));
      break;
    case named_filter_slot("bus_message"):
      messages = context_injection::bus_message_filter(run, context, std::move(messages));
      break;
    case named_filter_slot("background_shell"):
      messages = co_await context_injection::background_shell_filter(std::move(messages), run, context);
      break;
    case named_filter_slot("cold_start"):
      messages = context_injection::cold_start_filter(run, context, std::move(messages));
      break;
    case named_filter_slot("environment_context"):
      messages = context_injection::inject_instruction_from_metadata(run, std::move(messages),
                                                                     context_injection::kEnvironmentContextKey,
                                                                     context_injection::kContextTypeEnvironment);
      break;
    case named_filter_slot("auto_load_files_after_compact"):
      messages = context_injection::auto_load_files_filter(std::move(messages), run, context, true);
      break;
    case named_filter_slot("runtime_context"):
      messages = context_injection::inject_instruction_from_metadata(run, std::move(messages),
                                                                     context_injection::kRuntimeContextKey,
                                                                     context_injection::kContextTypeRuntime);
      break;
    case named_filter_slot("system_prompt"):
      messages = context_injection::system_prompt_filter(run, std::move(messages));
      break;
    default:
      // "compact" too: compaction is a capability of its own, never a named filter.
      co_return std::unexpected(runtime::CapabilityError::failed(fmt::format(kUnknownFilterError, name())));
  }
  message::record_filter_order(messages, kFilterNames[slot]);
  co_return model::MessageHistory(std::move(messages));
}

runtime::CapabilityTask<model::MessageHistory> NamedFilterCapability::prepare_provider_messages_with_context(
    runtime::AgentRunState&, runtime::AgentContext&, model::MessageHistory history) const {
  co_return history;
}

std::vector<runtime::CapabilityPtr> default_filter_capabilities_with_media_uploader(CompactionInputs compaction,
                                                                                   MediaUploaderPtr media_uploader) {
  std::vector<runtime::CapabilityPtr> capabilities;
  capabilities.reserve(kFilterNames.size());
  for (std::size_t slot = 0; slot < kFilterNames.size(); ++slot) {
    const std::string_view name = kFilterNames[slot];
    switch (slot) {
      case named_filter_slot("compact"):
        capabilities.push_back(std::make_shared<const compact::CacheFriendlyCompactCapability>(
            build_compaction_capability(std::move(compaction))));
        break;
      case named_filter_slot("media_upload"):
        capabilities.push_back(std::make_shared<const NamedFilterCapability>(name, std::move(media_uploader)));
        break;
      case named_filter_slot("auto_load_files"):
        capabilities.push_back(std::make_shared<const NamedFilterCapability>(name, nullptr, true));
        break;
      default:
        capabilities.push_back(std::make_shared<const NamedFilterCapability>(name));
    }
  }
  return capabilities;
}

}  // namespace quorvantis::filters::named
