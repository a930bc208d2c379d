#pragma once
// The context filters as agent capabilities. Seventeen of the eighteen filters of the table are one
// capability type that holds the filter's name and runs the filter of that name before every model
// request; the eighteenth, "compact", is the compaction capability. The default list builds all
// eighteen, one per table entry, so that every agent carries the whole chain; a filter with nothing
// to do hands the list back unchanged and still records its name.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/filters/media_upload.hpp"
#include "quorvantis/model/adapter.hpp"
#include "quorvantis/model/request_records.hpp"
#include "quorvantis/model/settings.hpp"
#include "quorvantis/runtime/capabilities/capability.hpp"
#include "quorvantis/runtime/tracing/trace.hpp"

namespace quorvantis::filters::named {

inline constexpr std::string_view kUnknownFilterError = "unknown SDK filter '{}'";

// One named filter. Immutable and shared by every run of the agent: what a filter remembers between
// requests lives in the run state, the context and the requests of the history.
class NamedFilterCapability final : public runtime::AgentCapability {
 public:
  bool hooks_checkpoints() const override { return false; }
  // `name` is kept as the table's own text when it is a table name, so the filters of the default
  // list own nothing but their uploader. Any other name is accepted here and fails when the hook runs.
  explicit NamedFilterCapability(std::string_view name, MediaUploaderPtr media_uploader = nullptr,
                                 bool initial_auto_load = false);

  std::string_view name() const;
  const MediaUploaderPtr& media_uploader() const { return media_uploader_; }
  // For "auto_load_files": the files-to-inspect pass runs in its initial mode, not the
  // after-compaction one.
  bool initial_auto_load() const { return initial_auto_load_; }

  runtime::CapabilitySpec spec() const override;

  // Runs the filter of this name and records the name in the last request's filter order. Fails
  // for a name no named filter has ("compact" included) and when geometry admission refuses.
  runtime::CapabilityTask<model::MessageHistory> prepare_model_messages_with_context(
      runtime::AgentRunState& run, runtime::AgentContext& context, model::MessageHistory history) const override;

  // The provider-bound messages pass through unchanged.
  runtime::CapabilityTask<model::MessageHistory> prepare_provider_messages_with_context(
      runtime::AgentRunState& run, runtime::AgentContext& context, model::MessageHistory history) const override;

 private:
  // Where the name stands in the filter table; none for a name outside it.
  std::optional<std::size_t> table_index_;
  // Only a name outside the table is copied.
  std::string unknown_name_;
  MediaUploaderPtr media_uploader_;
  bool initial_auto_load_ = false;
};

// What the compaction capability of the default list is built from.
struct CompactionInputs {
  // The model that writes summaries; without one, compaction trims instead.
  std::shared_ptr<const model::ModelAdapter> model{};
  std::optional<model::ModelSettings> settings{};
  model::ModelRequestParameters request_parameters{};
  // None: compaction records no spans.
  runtime::TraceRecorderPtr trace_recorder{};
};

// The eighteen filter capabilities, one per table entry, in table order. Only "media_upload" holds
// the uploader (when one is given) and only "auto_load_files" the initial auto-load mode.
std::vector<runtime::CapabilityPtr> default_filter_capabilities_with_media_uploader(CompactionInputs compaction,
                                                                                   MediaUploaderPtr media_uploader);

}  // namespace quorvantis::filters::named
