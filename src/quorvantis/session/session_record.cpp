#include "quorvantis/session/session_record.hpp"

#include <utility>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/session/digest.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::session {

namespace {
constexpr std::string_view kLegacyPrefix = "legacy:";
}  // namespace

std::string default_session_namespace() { return std::string(kDefaultSessionNamespace); }

WorkspaceProvenanceRef WorkspaceProvenanceRef::legacy(std::string_view workspace) {
  WorkspaceProvenanceRef ref;
  ref.provenance_digest = domain_digest(kLegacyWorkspaceDomain, workspace);
  ref.workspace_id = std::string(kLegacyPrefix) + ref.provenance_digest;
  ref.display_label = std::string(workspace);
  return ref;
}

std::expected<void, std::string_view> WorkspaceProvenanceRef::validate() const {
  if (base::trim_white_space(workspace_id).empty() || base::trim_white_space(provenance_digest).empty()) {
    return std::unexpected("workspace provenance identity is empty");
  }
  if (!workspace_id.starts_with(kLegacyPrefix)) return {};
  const bool consistent = workspace_id.size() == kLegacyPrefix.size() + provenance_digest.size() &&
                          std::string_view(workspace_id).substr(kLegacyPrefix.size()) == provenance_digest &&
                          display_label.has_value() && !display_label->empty();
  if (!consistent) return std::unexpected("legacy workspace provenance is inconsistent");
  return {};
}

SessionRecord SessionRecord::create(core::SessionId session_id, const base::Clock& clock) {
  SessionRecord record;
  record.session_id = std::move(session_id);
  record.created_at = clock.now();
  record.updated_at = record.created_at;
  return record;
}

std::expected<void, std::string_view> SessionRecord::validate_provenance() const {
  if (!workspace) return {};
  return workspace->validate();
}

core::VersionedDecoded<SessionRecord> decode_session_record_v1(const base::Json& value) {
  const auto invalid = [](const base::Json& got, std::string_view expected) {
    return std::unexpected(
        core::VersionedRecordError::invalid_json(base::decode_error::invalid_type(got, expected).message));
  };
  if (!value.is_object()) return invalid(value, "a map");
  std::optional<std::string> workspace;
  base::Json rest = value;
  if (const auto found = rest.find("workspace"); found != rest.end()) {
    if (found->is_string()) {
      workspace = found->get<std::string>();
    } else if (!found->is_null()) {
      return invalid(*found, "a string");
    }
    rest.erase(found);
  }
  auto record = core::decode_payload<SessionRecord>(rest);
  if (!record) return record;
  // An empty old workspace meant "none": converting it would give a reference that fails
  // validation and strand the stored session.
  if (workspace && !workspace->empty()) record->workspace = WorkspaceProvenanceRef::legacy(*workspace);
  return record;
}

core::VersionedDecoded<SessionRecord> SessionRecord::decode_bare_v0(const base::Json& value) {
  return decode_session_record_v1(value);
}

core::VersionedDecoded<SessionRecord> SessionRecord::decode_version(std::uint32_t version,
                                                                    const base::Json& payload) {
  if (version == 1) return decode_session_record_v1(payload);
  return core::decode_current_version<SessionRecord>(version, payload);
}

bool operator==(const SessionRecord& a, const SessionRecord& b) {
  return a.session_id == b.session_id && a.namespace_id == b.namespace_id && a.owner_id == b.owner_id &&
         a.revision == b.revision && a.deletion_fence == b.deletion_fence && a.title == b.title &&
         a.workspace == b.workspace && a.profile == b.profile && a.status == b.status && a.state == b.state &&
         a.environment_state == b.environment_state && a.stream_cursors == b.stream_cursors &&
         core::exact_equal(a.trace_context, b.trace_context) && a.parent_session_id == b.parent_session_id &&
         a.head_run_id == b.head_run_id && a.head_success_run_id == b.head_success_run_id &&
         a.active_run_id == b.active_run_id && a.created_at == b.created_at && a.updated_at == b.updated_at &&
         base::exact_equal(a.metadata, b.metadata);
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::WorkspaceProvenanceRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::SessionRecord);
