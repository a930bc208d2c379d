#include "quorvantis/session/run_publications.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/record_codec.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::session::RunChangedSummary);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::RunChangedProjection);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::OutputAvailableProjection);

namespace quorvantis::session {

namespace {

template <class T>
std::expected<base::Json, SessionStoreError> as_json(const T& projection) {
  base::Json out;
  base::Writer w(out);
  base::Codec<T>::write(w, projection);
  if (w.failure()) return std::unexpected(SessionStoreError::failed(*w.failure()));
  return out;
}

DurableHostEventScope scope_of(const RunRecord& run) { return RunScope{.session_id = run.session_id, .run_id = run.run_id}; }

// Position of the first publication of this scope and class.
std::optional<std::size_t> find(const std::vector<PendingHostEventPublication>& publications,
                                const DurableHostEventScope& scope, DurableHostEventClass event_class) {
  for (std::size_t i = 0; i < publications.size(); ++i) {
    if (publications[i].event_class == event_class && publications[i].scope == scope) return i;
  }
  return std::nullopt;
}

}  // namespace

RunChangedSummary RunChangedSummary::from(const RunRecord& run) {
  return RunChangedSummary{
      .created_at = run.created_at,
      .diagnostic_ref = run.terminal_error ? std::optional(run.terminal_error->code) : std::nullopt,
      .output_preview = run.output_preview,
      .revision = std::to_string(run.revision),
      .run_id = run.run_id.str(),
      .session_id = run.session_id.str(),
      .status = run.status,
      .updated_at = run.updated_at,
  };
}

std::expected<PendingHostEventPublication, SessionStoreError> run_changed_publication(std::string_view identity,
                                                                                      std::uint32_t ordinal,
                                                                                      const RunRecord& run) {
  auto projection = as_json(RunChangedProjection{.run = RunChangedSummary::from(run)});
  if (!projection) return base::forward_error(std::move(projection));
  return PendingHostEventPublication::create(identity, ordinal, scope_of(run), DurableHostEventClass::run_changed,
                                             std::move(*projection), run.updated_at);
}

std::expected<std::optional<PendingHostEventPublication>, SessionStoreError> output_available_publication(
    std::string_view identity, std::uint32_t ordinal, const RunRecord& run) {
  if (!run.output_preview) return std::nullopt;
  auto projection = as_json(OutputAvailableProjection{
      .output_ref = fmt::format("run-output:{}:{}:{}", run.session_id.str(), run.run_id.str(), run.revision),
      .preview = *run.output_preview,
      .run_id = run.run_id.str(),
      .session_id = run.session_id.str(),
  });
  if (!projection) return base::forward_error(std::move(projection));
  auto publication = PendingHostEventPublication::create(identity, ordinal, scope_of(run),
                                                         DurableHostEventClass::output_available,
                                                         std::move(*projection), run.updated_at);
  if (!publication) return base::forward_error(std::move(publication));
  return std::optional(std::move(*publication));
}

std::expected<void, SessionStoreError> append_authoritative_run_publications(
    std::vector<PendingHostEventPublication>& publications, std::string_view identity,
    std::span<const RunRecord> runs) {
  for (std::size_t position = 0; position < runs.size(); ++position) {
    if (position > std::numeric_limits<std::uint32_t>::max()) {
      return std::unexpected(SessionStoreError::failed(
          "too many authoritative run publications: out of range integral type conversion attempted"));
    }
    const auto ordinal = static_cast<std::uint32_t>(position);
    const RunRecord& run = runs[position];
    const auto scope = scope_of(run);
    if (!find(publications, scope, DurableHostEventClass::run_changed)) {
      auto changed = run_changed_publication(identity, ordinal, run);
      if (!changed) return base::forward_error(std::move(changed));
      publications.push_back(std::move(*changed));
    }
    if (run.output_preview && !find(publications, scope, DurableHostEventClass::output_available)) {
      auto output = output_available_publication(identity, ordinal, run);
      if (!output) return base::forward_error(std::move(output));
      if (*output) publications.push_back(std::move(**output));
    }
    if (is_terminal(run.status)) {
      const auto changed = find(publications, scope, DurableHostEventClass::run_changed);
      const auto output = find(publications, scope, DurableHostEventClass::output_available);
      if (changed && output && *output > *changed) {
        const auto begin = publications.begin();
        std::rotate(begin + *changed, begin + *output, begin + *output + 1);
      }
    }
  }
  return {};
}

}  // namespace quorvantis::session
