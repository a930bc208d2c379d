#pragma once
// Everything a run step leaves durably, handed to the store as one commit: its checks and its
// digest, by which the store recognises a repeated commit.

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/large_buffer.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/context/run_state.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/host_events.hpp"
#include "quorvantis/session/publication.hpp"
#include "quorvantis/session/run_record.hpp"
#include "quorvantis/session/store_error.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/replay.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::session {

inline constexpr std::string_view kRunEvidenceDigestKey = "quorvantis.run_evidence_sha256";
inline constexpr std::string_view kDurableSessionIdKey = "quorvantis.durable_session_id";
inline constexpr std::string_view kDurableRunIdKey = "quorvantis.durable_run_id";

// The text stored under a durable identity key, if it is a non-empty string.
std::optional<std::string> durable_identity_text(const base::JsonObject& metadata, std::string_view key);

// The change a commit makes to the run its run restores from (a HITL resume under a claim).
struct RelatedRunUpdate {
  core::RunId run_id{};
  DurableRunStatus expected_status = DurableRunStatus::waiting;
  DurableRunStatus status = DurableRunStatus::completed;
  std::optional<std::string> resume_claim_id{};
  std::optional<std::string> output_preview{};
  std::optional<RunTerminalError> terminal_error{};
  std::vector<ApprovalRecord> approvals{};
  std::vector<DeferredToolRecord> deferred_tools{};

  bool operator==(const RelatedRunUpdate&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using U = RelatedRunUpdate;
    return std::make_tuple(field("run_id", &U::run_id), field("expected_status", &U::expected_status),
                           field("status", &U::status), field("resume_claim_id", &U::resume_claim_id).null_is_unset(),
                           field("output_preview", &U::output_preview).null_is_unset(),
                           field("terminal_error", &U::terminal_error), field("approvals", &U::approvals),
                           field("deferred_tools", &U::deferred_tools));
  }
};

// Texts of a commit's members that a caller already holds, each element as its codec writes it;
// a list that does not match its member in length, or no text, has the member written anew.
struct RunEvidenceTexts {
  std::optional<std::string_view> context_state{};
  std::vector<std::string_view> stream_records{};
  std::vector<std::string_view> checkpoints{};
  std::vector<std::string_view> replay_events{};
  // Texts the views above may lie in, which `digest_text` keeps (shared) rather than copies.
  std::vector<std::shared_ptr<const base::LargeString>> held{};
};

// The text a commit's digest hashes, written in full and hashed later (maybe on another thread):
// the parts of it that lie in held texts are kept by reference with them, the rest is copied.
// Nothing in it changes once made.
class RunEvidenceDigestText {
 public:
  // The digest, as `RunEvidenceCommit::digest` gives it.
  std::string digest() const;
  // The text's length in bytes.
  std::size_t size() const { return size_; }

 private:
  friend struct RunEvidenceCommit;
  class Sink;
  // A run of bytes of `*held` at `offset`, or of `copied_` when `held` is null.
  struct Piece {
    const base::LargeString* held = nullptr;
    std::size_t offset = 0;
    std::size_t size = 0;
  };
  std::vector<std::shared_ptr<const base::LargeString>> held_;
  std::string copied_;
  std::vector<Piece> pieces_;
  std::size_t size_ = 0;
};

struct RunEvidenceCommit {
  RunRecord run{};
  context::ResumableState context_state{};
  std::optional<base::Json> environment_state{};
  std::vector<stream::AgentStreamRecord> stream_records{};
  std::vector<context::AgentCheckpoint> checkpoints{};
  std::vector<ApprovalRecord> approvals{};
  std::vector<DeferredToolRecord> deferred_tools{};
  std::vector<StreamCursorRef> stream_cursors{};
  std::vector<stream::DisplayMessage> display_messages{};
  std::vector<stream::ReplayEvent> replay_events{};
  std::optional<stream::ReplaySnapshot> display_snapshot{};
  StreamPublicationTargets publication_targets{};
  std::vector<PendingHostEventPublication> host_event_publications{};
  std::vector<RelatedRunUpdate> related_run_updates{};

  // The checks made before the store opens its transaction; the first failure wins.
  std::expected<void, SessionStoreError> validate_structure() const;
  // The terminal checks of the run and of its related run update.
  std::expected<void, SessionStoreError> validate_terminal_projections() const;
  // SHA-256 of the commit's canonical JSON text, streamed into the hasher; 64 lower-case digits.
  std::expected<std::string, SessionStoreError> digest() const;
  // The same digest, the members `texts` holds hashed from their texts rather than written again.
  std::expected<std::string, SessionStoreError> digest(const RunEvidenceTexts& texts) const;
  // The text that digest hashes, written now: a value that cannot be written fails here, as the
  // digest fails on it.
  std::expected<RunEvidenceDigestText, SessionStoreError> digest_text(const RunEvidenceTexts& texts) const;

  // A context state read without "started_at" stays unstarted here (read on its own, it is stamped
  // with the time of reading): a commit read back then writes, and digests, as it was sent.
  static void after_read(RunEvidenceCommit& commit, const base::Json& json);

  bool operator==(const RunEvidenceCommit&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = RunEvidenceCommit;
    return std::make_tuple(
        field("run", &C::run), field("context_state", &C::context_state),
        field("environment_state", &C::environment_state).null_is_unset(),
        field("stream_records", &C::stream_records), field("checkpoints", &C::checkpoints),
        field("approvals", &C::approvals), field("deferred_tools", &C::deferred_tools),
        field("stream_cursors", &C::stream_cursors), field("display_messages", &C::display_messages),
        field("replay_events", &C::replay_events), field("display_snapshot", &C::display_snapshot).null_is_unset(),
        field("publication_targets", &C::publication_targets),
        field("host_event_publications", &C::host_event_publications).defaulted().skip_if_empty(),
        field("related_run_updates", &C::related_run_updates));
  }
};

// An exported environment state must be a version-1 "quorvantis.environment.state" envelope.
std::expected<void, SessionStoreError> validate_environment_envelope(const base::Json& value);

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::RelatedRunUpdate);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::RunEvidenceCommit);
