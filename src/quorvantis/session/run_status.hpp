#pragma once
// The small values that session and run records share: run statuses, the terminal diagnostic and
// projection of a run, and references to environment state and stream positions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/lifecycle.hpp"
#include "quorvantis/stream/replay_cursor.hpp"

namespace quorvantis::session {

struct RunRecord;

enum class DurableRunStatus { queued, starting, running, waiting, completed, failed, cancelled };

// The JSON text, also the display text.
std::string_view status_text(DurableRunStatus status);
bool is_terminal(DurableRunStatus status);
DurableRunStatus from_lifecycle(core::RunLifecycle lifecycle);

// The execution status of a deferred tool.
enum class ExecutionStatus { pending, running, waiting, completed, failed, cancelled };
BOOST_DESCRIBE_ENUM(ExecutionStatus, pending, running, waiting, completed, failed, cancelled)

// Completed, failed or cancelled.
bool is_terminal(ExecutionStatus status);

struct RunTerminalError {
  std::string code{};
  std::string message{};

  bool operator==(const RunTerminalError&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("code", &RunTerminalError::code), field("message", &RunTerminalError::message));
  }
};

// The terminal diagnostic of a run another owner ended because the run's own owner let its lease
// run out (an expired admission, or an active run no lease holds that its owner stopped renewing).
inline constexpr std::string_view kLeaseExpiredCode = "admission_lease_expired";
inline constexpr std::string_view kLeaseExpiredMessage = "interrupted after host lease expired";

class RunTerminalProjectionError {
 public:
  enum class Kind {
    NotTerminal,
    FailedWithoutDiagnostic,
    CompletedWithDiagnostic,
    NonTerminalWithDiagnostic,
    EmptyDiagnosticCode,
    EmptyDiagnosticMessage,
  };

  RunTerminalProjectionError(Kind kind, DurableRunStatus status = DurableRunStatus::queued)
      : kind_(kind), status_(status) {}

  Kind kind() const { return kind_; }
  std::string display() const;

  bool operator==(const RunTerminalProjectionError&) const = default;

 private:
  Kind kind_;
  DurableRunStatus status_;
};

// The outcome the store writes into a run when it finishes; never written as JSON.
struct RunTerminalProjection {
  std::optional<std::string> output_preview{};
  std::optional<RunTerminalError> terminal_error{};
  DurableRunStatus status = DurableRunStatus::completed;

  std::expected<void, RunTerminalProjectionError> validate() const;
  // Whether the run already carries exactly this outcome.
  bool matches(const RunRecord& run) const;
  // Writes the outcome into the run (an absent value removes the run's); revision and timestamps
  // are left alone.
  void apply_to(RunRecord& run) const;

  bool operator==(const RunTerminalProjection&) const = default;
};

// State an environment provider persisted, as a session or run refers to it.
struct EnvironmentStateRef {
  std::string provider{};
  std::string reference{};
  std::optional<std::string> revision{};
  base::JsonObject metadata{};

  friend bool operator==(const EnvironmentStateRef& a, const EnvironmentStateRef& b) {
    return a.provider == b.provider && a.reference == b.reference && a.revision == b.revision &&
           base::exact_equal(a.metadata, b.metadata);
  }
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using E = EnvironmentStateRef;
    return std::make_tuple(field("provider", &E::provider), field("reference", &E::reference),
                           field("revision", &E::revision),
                           field("metadata", &E::metadata).defaulted().skip_if_empty());
  }
};

class StreamCursorRefError {
 public:
  enum class Kind { ScopeMismatch, Regressed };

  static StreamCursorRefError scope_mismatch(std::string expected, std::string received);
  static StreamCursorRefError regressed(stream::ReplayCursorFamily family, std::string scope, std::uint64_t from,
                                        std::uint64_t to);

  Kind kind() const { return kind_; }
  std::string display() const;
  bool operator==(const StreamCursorRefError&) const = default;

 private:
  Kind kind_ = Kind::ScopeMismatch;
  std::string expected_;  // ScopeMismatch: the expected scope; Regressed: the scope
  std::string received_;
  stream::ReplayCursorFamily family_ = stream::ReplayCursorFamily::raw_runtime;
  std::uint64_t from_ = 0;
  std::uint64_t to_ = 0;
};

// A stored position reached in one stream of a run or session. Read from its current form or from
// the flat form of older records; always written in the current form.
struct StreamCursorRef {
  stream::ReplayCursor position{};
  base::Timestamp created_at{};
  base::JsonObject metadata{};

  static StreamCursorRef create(stream::ReplayCursor position, const base::Clock& clock = *base::system_clock());

  // The position's scope must be the run's ("run:" and its id); family and sequence are not examined.
  std::expected<void, StreamCursorRefError> validate_for_run(const core::RunId& run_id) const;
  // A cursor of the same family and scope must not move back.
  std::expected<void, StreamCursorRefError> validate_progression(const StreamCursorRef& previous) const;

  friend bool operator==(const StreamCursorRef& a, const StreamCursorRef& b) {
    return a.position == b.position && a.created_at == b.created_at && base::exact_equal(a.metadata, b.metadata);
  }
};

}  // namespace quorvantis::session

namespace quorvantis::base {

template <>
struct Codec<session::DurableRunStatus> {
  static void write(Writer& w, session::DurableRunStatus v) { w.value(session::status_text(v)); }
  static Decoded<session::DurableRunStatus> read(const Json& json);
};

template <>
struct Codec<session::StreamCursorRef> {
  static void write(Writer& w, const session::StreamCursorRef& v);
  static Decoded<session::StreamCursorRef> read(const Json& json);
};

}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::session::RunTerminalError);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::EnvironmentStateRef);
