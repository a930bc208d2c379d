#pragma once
// What the host is told when the store writes runs: a run_changed notice for every run written and
// an output_available notice for every run with output, built from the run records themselves.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/store_error.hpp"

namespace quorvantis::session {

// The run as a run_changed notice shows it; camelCase for the host.
struct RunChangedSummary {
  base::Timestamp created_at{};
  // The code of the run's terminal error.
  std::optional<std::string> diagnostic_ref{};
  std::optional<std::string> output_preview{};
  // Decimal text, so hosts never lose precision.
  std::string revision{};
  std::string run_id{};
  std::string session_id{};
  DurableRunStatus status = DurableRunStatus::queued;
  base::Timestamp updated_at{};

  static RunChangedSummary from(const RunRecord& run);

  bool operator==(const RunChangedSummary&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = RunChangedSummary;
    return std::make_tuple(field("createdAt", &S::created_at), field("diagnosticRef", &S::diagnostic_ref),
                           field("outputPreview", &S::output_preview), field("revision", &S::revision),
                           field("runId", &S::run_id), field("sessionId", &S::session_id),
                           field("status", &S::status), field("updatedAt", &S::updated_at));
  }
};

struct RunChangedProjection {
  std::string kind{"run_changed"};
  RunChangedSummary run{};

  bool operator==(const RunChangedProjection&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("kind", &RunChangedProjection::kind), field("run", &RunChangedProjection::run));
  }
};

struct OutputAvailableProjection {
  std::string kind{"output_available"};
  // "run-output:" session id ":" run id ":" revision.
  std::string output_ref{};
  std::string preview{};
  std::string run_id{};
  std::string session_id{};

  bool operator==(const OutputAvailableProjection&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = OutputAvailableProjection;
    return std::make_tuple(field("kind", &P::kind), field("outputRef", &P::output_ref), field("preview", &P::preview),
                           field("runId", &P::run_id), field("sessionId", &P::session_id));
  }
};

std::expected<PendingHostEventPublication, SessionStoreError> run_changed_publication(std::string_view identity,
                                                                                      std::uint32_t ordinal,
                                                                                      const RunRecord& run);
// None when the run has no output preview.
std::expected<std::optional<PendingHostEventPublication>, SessionStoreError> output_available_publication(
    std::string_view identity, std::uint32_t ordinal, const RunRecord& run);

// Adds, in place, the notices of `runs` (ordinal = position) the caller has not supplied for the
// run already; a terminal run's output notice is placed before its change notice. A failure keeps
// what was added before it.
std::expected<void, SessionStoreError> append_authoritative_run_publications(
    std::vector<PendingHostEventPublication>& publications, std::string_view identity, std::span<const RunRecord> runs);

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::RunChangedSummary);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::RunChangedProjection);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::OutputAvailableProjection);
