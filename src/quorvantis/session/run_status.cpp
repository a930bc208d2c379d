#include "quorvantis/session/run_status.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/session/run_record.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::session {

namespace {

constexpr std::array<std::string_view, 7> kStatusTexts{"queued",    "starting", "running",  "waiting",
                                                       "completed", "failed",   "cancelled"};

constexpr std::string_view kUntaggedCursor = "data did not match any variant of untagged enum StreamCursorRefWire";

}  // namespace

std::string_view status_text(DurableRunStatus status) { return kStatusTexts[static_cast<std::size_t>(status)]; }

bool is_terminal(DurableRunStatus status) {
  return status == DurableRunStatus::completed || status == DurableRunStatus::failed ||
         status == DurableRunStatus::cancelled;
}

bool is_terminal(ExecutionStatus status) {
  return status == ExecutionStatus::completed || status == ExecutionStatus::failed ||
         status == ExecutionStatus::cancelled;
}

DurableRunStatus from_lifecycle(core::RunLifecycle lifecycle) {
  switch (lifecycle) {
    case core::RunLifecycle::starting: return DurableRunStatus::starting;
    case core::RunLifecycle::running: return DurableRunStatus::running;
    case core::RunLifecycle::waiting: return DurableRunStatus::waiting;
    case core::RunLifecycle::completed: return DurableRunStatus::completed;
    case core::RunLifecycle::failed: return DurableRunStatus::failed;
    case core::RunLifecycle::cancelled: break;
  }
  return DurableRunStatus::cancelled;
}

std::string RunTerminalProjectionError::display() const {
  switch (kind_) {
    case Kind::NotTerminal: return fmt::format("run status {} is not terminal", status_text(status_));
    case Kind::FailedWithoutDiagnostic: return "failed run requires a terminal diagnostic";
    case Kind::CompletedWithDiagnostic: return "completed run cannot carry a terminal diagnostic";
    case Kind::NonTerminalWithDiagnostic:
      return fmt::format("non-terminal run status {} cannot carry a terminal diagnostic", status_text(status_));
    case Kind::EmptyDiagnosticCode: return "terminal diagnostic code is empty";
    case Kind::EmptyDiagnosticMessage: break;
  }
  return "terminal diagnostic message is empty";
}

std::expected<void, RunTerminalProjectionError> RunTerminalProjection::validate() const {
  using Kind = RunTerminalProjectionError::Kind;
  if (!is_terminal(status)) return std::unexpected(RunTerminalProjectionError(Kind::NotTerminal, status));
  if (status == DurableRunStatus::completed) {
    if (terminal_error) return std::unexpected(RunTerminalProjectionError(Kind::CompletedWithDiagnostic));
    return {};
  }
  if (!terminal_error) {
    if (status == DurableRunStatus::failed) {
      return std::unexpected(RunTerminalProjectionError(Kind::FailedWithoutDiagnostic));
    }
    return {};
  }
  if (terminal_error->code.empty()) return std::unexpected(RunTerminalProjectionError(Kind::EmptyDiagnosticCode));
  if (terminal_error->message.empty()) {
    return std::unexpected(RunTerminalProjectionError(Kind::EmptyDiagnosticMessage));
  }
  return {};
}

bool RunTerminalProjection::matches(const RunRecord& run) const {
  return run.status == status && run.output_preview == output_preview && run.terminal_error == terminal_error;
}

void RunTerminalProjection::apply_to(RunRecord& run) const {
  run.status = status;
  run.output_preview = output_preview;
  run.terminal_error = terminal_error;
}

StreamCursorRefError StreamCursorRefError::scope_mismatch(std::string expected, std::string received) {
  StreamCursorRefError e;
  e.kind_ = Kind::ScopeMismatch;
  e.expected_ = std::move(expected);
  e.received_ = std::move(received);
  return e;
}

StreamCursorRefError StreamCursorRefError::regressed(stream::ReplayCursorFamily family, std::string scope,
                                                     std::uint64_t from, std::uint64_t to) {
  StreamCursorRefError e;
  e.kind_ = Kind::Regressed;
  e.family_ = family;
  e.expected_ = std::move(scope);
  e.from_ = from;
  e.to_ = to;
  return e;
}

std::string StreamCursorRefError::display() const {
  if (kind_ == Kind::ScopeMismatch) return fmt::format("expected cursor scope {}, received {}", expected_, received_);
  return fmt::format("{} cursor for {} regressed from {} to {}", stream::family_name(family_), expected_, from_, to_);
}

StreamCursorRef StreamCursorRef::create(stream::ReplayCursor position, const base::Clock& clock) {
  return StreamCursorRef{.position = std::move(position), .created_at = clock.now()};
}

std::expected<void, StreamCursorRefError> StreamCursorRef::validate_for_run(const core::RunId& run_id) const {
  auto expected = stream::run_scope(run_id.view());
  if (expected == position.scope) return {};
  return std::unexpected(StreamCursorRefError::scope_mismatch(std::move(expected).into_string(), position.scope.str()));
}

std::expected<void, StreamCursorRefError> StreamCursorRef::validate_progression(
    const StreamCursorRef& previous) const {
  if (position.family != previous.position.family || position.scope != previous.position.scope) return {};
  if (position.sequence < previous.position.sequence) {
    return std::unexpected(StreamCursorRefError::regressed(position.family, position.scope.str(),
                                                           previous.position.sequence, position.sequence));
  }
  return {};
}

}  // namespace quorvantis::session

namespace quorvantis::base {

namespace {

// The flat form older records stored.
struct LegacyStreamCursorWire {
  std::string family{};
  std::string scope{};
  std::uint64_t sequence = 0;
  std::optional<std::string> cursor{};
  Timestamp created_at{};
  JsonObject metadata{};
  template <class = void>
  static constexpr auto fields() {
    using L = LegacyStreamCursorWire;
    return std::make_tuple(field("family", &L::family), field("scope", &L::scope), field("sequence", &L::sequence),
                           field("cursor", &L::cursor), field("created_at", &L::created_at),
                           field("metadata", &L::metadata).defaulted());
  }
};

bool keys_within(const Json& json, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : json.items()) {
    if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return false;
  }
  return true;
}

std::optional<session::StreamCursorRef> read_current_cursor(const Json& json) {
  if (!keys_within(json, {"position", "created_at", "metadata"})) return std::nullopt;
  const auto position = json.find("position");
  const auto created_at = json.find("created_at");
  if (position == json.end() || created_at == json.end()) return std::nullopt;
  auto cursor = Codec<stream::ReplayCursor>::read(*position);
  auto time = Codec<Timestamp>::read(*created_at);
  if (!cursor || !time) return std::nullopt;
  session::StreamCursorRef out{.position = std::move(*cursor), .created_at = *time};
  if (const auto metadata = json.find("metadata"); metadata != json.end() && !metadata->is_null()) {
    auto read = Codec<JsonObject>::read(*metadata);
    if (!read) return std::nullopt;
    out.metadata = std::move(*read);
  }
  return out;
}

}  // namespace

Decoded<session::DurableRunStatus> Codec<session::DurableRunStatus>::read(const Json& json) {
  if (!json.is_string()) return std::unexpected(decode_error::invalid_type(json, "a string"));
  const auto& text = json.get_ref<const std::string&>();
  for (std::size_t i = 0; i < session::kStatusTexts.size(); ++i) {
    if (text == session::kStatusTexts[i]) return static_cast<session::DurableRunStatus>(i);
  }
  return std::unexpected(decode_error::custom(fmt::format("unknown run status: {}", text)));
}

void Codec<session::StreamCursorRef>::write(Writer& w, const session::StreamCursorRef& v) {
  w.begin_object();
  w.key("position");
  Codec<stream::ReplayCursor>::write(w, v.position);
  w.key("created_at");
  Codec<Timestamp>::write(w, v.created_at);
  if (!v.metadata.empty()) {
    w.key("metadata");
    Codec<JsonObject>::write(w, v.metadata);
  }
  w.end_object();
}

Decoded<session::StreamCursorRef> Codec<session::StreamCursorRef>::read(const Json& json) {
  const auto untagged = [] { return std::unexpected(decode_error::custom(std::string(session::kUntaggedCursor))); };
  if (!json.is_object()) return untagged();
  if (auto current = read_current_cursor(json)) return std::move(*current);
  if (!keys_within(json, {"family", "scope", "sequence", "cursor", "created_at", "metadata"})) return untagged();
  auto legacy = read_record<LegacyStreamCursorWire>(json);
  if (!legacy) return untagged();
  stream::ReplayCursorFamily family;
  if (legacy->family == "raw_runtime") {
    family = stream::ReplayCursorFamily::raw_runtime;
  } else if (legacy->family == "display") {
    family = stream::ReplayCursorFamily::display;
  } else if (legacy->family == "replay_event") {
    family = stream::ReplayCursorFamily::replay_event;
  } else {
    return std::unexpected(decode_error::custom(fmt::format("unknown stream cursor family: {}", legacy->family)));
  }
  return session::StreamCursorRef{
      .position = stream::ReplayCursor{.family = family,
                                       .scope = stream::ReplayScope(std::move(legacy->scope)),
                                       .sequence = legacy->sequence,
                                       .backend_cursor = std::move(legacy->cursor)},
      .created_at = legacy->created_at,
      .metadata = std::move(legacy->metadata)};
}

}  // namespace quorvantis::base

QUORVANTIS_DEFINE_RECORD(quorvantis::session::RunTerminalError);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::EnvironmentStateRef);
