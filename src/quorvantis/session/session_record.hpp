#pragma once
// The durable record of one session: the persisted agent context of a conversation, its stream
// positions and the management facts the store coordinates (namespace, owner, deletion fence,
// revision).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/core/trace.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/run_status.hpp"

namespace quorvantis::session {

inline constexpr std::string_view kDefaultSessionNamespace = "local";
std::string default_session_namespace();

// The domain of the digest that turns an old plain-text workspace into a provenance reference.
inline constexpr std::string_view kLegacyWorkspaceDomain = "quorvantis.session.workspace_provenance.legacy.v1";

enum class SessionStatus { active, archived, failed, deleted };
BOOST_DESCRIBE_ENUM(SessionStatus, active, archived, failed, deleted)

// The workspace a session was created for. Its reader refuses unknown keys.
struct WorkspaceProvenanceRef {
  static constexpr bool kDenyUnknownFields = true;

  std::string workspace_id{};
  std::optional<std::string> display_label{};
  std::string provenance_digest{};

  // The reference an old plain-text workspace converts to.
  static WorkspaceProvenanceRef legacy(std::string_view workspace);

  std::expected<void, std::string_view> validate() const;

  bool operator==(const WorkspaceProvenanceRef&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using W = WorkspaceProvenanceRef;
    return std::make_tuple(field("workspace_id", &W::workspace_id), field("display_label", &W::display_label),
                           field("provenance_digest", &W::provenance_digest));
  }
};

struct SessionRecord {
  static constexpr std::string_view kSchema = core::schema::kSessionRecord;
  static constexpr std::uint32_t kVersion = 2;
  // Stored texts always read a repeated key as its last value.
  static constexpr bool kRepeatedKeysLastWins = true;

  core::SessionId session_id{};
  std::string namespace_id{kDefaultSessionNamespace};
  std::optional<std::string> owner_id{};
  std::uint64_t revision = 1;
  SessionDeletionFence deletion_fence{};
  std::optional<std::string> title{};
  std::optional<WorkspaceProvenanceRef> workspace{};
  std::optional<std::string> profile{};
  SessionStatus status = SessionStatus::active;
  context::ResumableState state{};
  std::optional<EnvironmentStateRef> environment_state{};
  std::vector<StreamCursorRef> stream_cursors{};
  core::TraceContext trace_context{};
  std::optional<core::SessionId> parent_session_id{};
  std::optional<core::RunId> head_run_id{};
  std::optional<core::RunId> head_success_run_id{};
  std::optional<core::RunId> active_run_id{};
  base::Timestamp created_at{};
  base::Timestamp updated_at{};
  base::JsonObject metadata{};

  // Namespace "local", revision 1, stable, active, a fresh agent state, created and updated at one
  // reading of the clock.
  static SessionRecord create(core::SessionId session_id, const base::Clock& clock = *base::system_clock());

  std::expected<void, std::string_view> validate_provenance() const;

  static core::VersionedDecoded<SessionRecord> decode_bare_v0(const base::Json& value);
  static core::VersionedDecoded<SessionRecord> decode_version(std::uint32_t version, const base::Json& payload);

  friend bool operator==(const SessionRecord& a, const SessionRecord& b);
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using S = SessionRecord;
    return std::make_tuple(
        field("session_id", &S::session_id), field("namespace_id", &S::namespace_id).defaulted(),
        field("owner_id", &S::owner_id), field("revision", &S::revision).defaulted(),
        field("deletion_fence", &S::deletion_fence).defaulted(), field("title", &S::title),
        field("workspace", &S::workspace), field("profile", &S::profile), field("status", &S::status).defaulted(),
        field("state", &S::state).defaulted(), field("environment_state", &S::environment_state),
        field("stream_cursors", &S::stream_cursors).defaulted().skip_if_empty(),
        field("trace_context", &S::trace_context).defaulted().skip_if_default(),
        field("parent_session_id", &S::parent_session_id), field("head_run_id", &S::head_run_id),
        field("head_success_run_id", &S::head_success_run_id), field("active_run_id", &S::active_run_id),
        field("created_at", &S::created_at), field("updated_at", &S::updated_at),
        field("metadata", &S::metadata).defaulted().skip_if_empty());
  }
};

// The reader of version-1 and bare payloads: an old plain-text "workspace" becomes a provenance
// reference; every other key is read as the current record.
core::VersionedDecoded<SessionRecord> decode_session_record_v1(const base::Json& value);

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::WorkspaceProvenanceRef);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::SessionRecord);
