#include "quorvantis/storage/store/background_record_text.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>


#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/written_text.hpp"

namespace quorvantis::storage::background {

namespace {

using session::BackgroundSubagentRecord;

// Reads the text the store writes for an attempt, byte for byte: the envelope's members and each
// record's fields in their written order, absent optionals left out, plain ASCII strings without
// escapes. Anything else gives none, and the generic reader decides.
class WrittenAttemptReader : sqlite::WrittenTextCursor {
 public:
  explicit WrittenAttemptReader(std::string_view text) : WrittenTextCursor(text) {}

  std::optional<BackgroundSubagentRecord> read() {
    BackgroundSubagentRecord r;
    std::uint64_t schema_version = 0;
    if (!literal(envelope_prefix()) || !literal("{") || !key("schema_version") || !number(schema_version) ||
        schema_version > std::numeric_limits<std::uint32_t>::max()) {
      return std::nullopt;
    }
    r.schema_version = static_cast<std::uint32_t>(schema_version);
    if (!text("attempt_id", r.attempt_id) || !text("agent_id", r.agent_id) ||
        !optional_text("linked_task_id", r.linked_task_id) || !text("subagent_name", r.subagent_name) ||
        !text("namespace_id", r.namespace_id) || !text("parent_session_id", r.parent_session_id) ||
        !text("parent_run_id", r.parent_run_id) || !optional_text("child_run_id", r.child_run_id) ||
        !optional_text("continuation_run_id", r.continuation_run_id) || !text("profile", r.profile)) {
      return std::nullopt;
    }
    auto& lease = r.owner_lease;
    if (!open("owner_lease") || !text("host_instance_id", lease.host_instance_id) ||
        !key("fencing_generation") || !number(lease.fencing_generation) || !time("heartbeat_at", lease.heartbeat_at) ||
        !time("lease_expires_at", lease.lease_expires_at) || !end_object()) {
      return std::nullopt;
    }
    if (!enumeration("execution_status", r.execution_status) || !result_ref(r.result_ref) ||
        !optional_text("failure_category", r.failure_category) ||
        !optional_text("cancellation_reason", r.cancellation_reason) ||
        !enumeration("delivery_status", r.delivery_status) || !delivery_claim(r.delivery_claim) ||
        !optional_text("delivered_claim_id", r.delivered_claim_id) ||
        !optional_text("automatic_continuation_suppressed_by_run_id", r.automatic_continuation_suppressed_by_run_id) ||
        !enumeration("retention_status", r.retention_status) ||
        !optional_time("retention_expires_at", r.retention_expires_at)) {
      return std::nullopt;
    }
    // A trace context carries free-form metadata: the generic reader reads it.
    if (present("trace_context")) return std::nullopt;
    if (!time("accepted_at", r.accepted_at) || !time("updated_at", r.updated_at) ||
        !optional_time("terminal_at", r.terminal_at) || !literal("}}") || !rest().empty()) {
      return std::nullopt;
    }
    return r;
  }

 private:
  static const std::string& envelope_prefix() {
    static const std::string prefix =
        sqlite::written_envelope_prefix(BackgroundSubagentRecord::kSchema, BackgroundSubagentRecord::kVersion);
    return prefix;
  }

  // `"name":`, after a comma unless it is the first member of its object.
  bool key(std::string_view name) {
    const bool first = just_opened();
    if (!first && !literal(",")) return false;
    return literal("\"") && literal(name) && literal("\":");
  }
  // Whether the next member is `name`, without reading it.
  bool present(std::string_view name) const {
    auto probe = *this;
    return probe.key(name);
  }
  bool just_opened() const { return last_ == '{'; }

  bool end_object() {
    if (!literal("}")) return false;
    last_ = '}';
    return true;
  }

  bool number(std::uint64_t& value) {
    if (!WrittenTextCursor::number(value)) return false;
    last_ = '0';
    return true;
  }

  bool plain(std::string& out) {
    if (!WrittenTextCursor::plain(out)) return false;
    last_ = '"';
    return true;
  }

  bool text(std::string_view name, std::string& out) { return key(name) && plain(out); }
  bool optional_text(std::string_view name, std::optional<std::string>& out) {
    if (!present(name)) return true;
    return text(name, out.emplace());
  }

  bool time(std::string_view name, base::Timestamp& out) {
    std::string written;
    if (!text(name, written)) return false;
    auto parsed = base::parse_rfc3339(written);
    if (!parsed) return false;
    out = *parsed;
    return true;
  }
  bool optional_time(std::string_view name, std::optional<base::Timestamp>& out) {
    if (!present(name)) return true;
    return time(name, out.emplace());
  }

  template <class E>
  bool enumeration(std::string_view name, E& out) {
    std::string written;
    if (!text(name, written)) return false;
    return sqlite::written_enumerator(written, out);
  }

  bool open(std::string_view name) {
    if (!key(name) || !literal("{")) return false;
    last_ = '{';
    return true;
  }

  bool result_ref(std::optional<session::DurableBackgroundSubagentResultRef>& out) {
    if (!present("result_ref")) return true;
    auto& ref = out.emplace();
    return open("result_ref") && optional_text("content", ref.content) && optional_text("error", ref.error) &&
           optional_text("artifact_ref", ref.artifact_ref) && optional_text("digest", ref.digest) &&
           key("size_bytes") && number(ref.size_bytes) && end_object();
  }

  bool delivery_claim(std::optional<session::DurableBackgroundSubagentDeliveryClaim>& out) {
    if (!present("delivery_claim")) return true;
    auto& claim = out.emplace();
    return open("delivery_claim") && text("claim_id", claim.claim_id) &&
           optional_text("continuation_run_id", claim.continuation_run_id) && time("deadline", claim.deadline) &&
           end_object();
  }

  // The last character read, which tells whether a member comes first in its object.
  char last_ = '{';
};

}  // namespace

std::optional<BackgroundSubagentRecord> read_written_background_record(std::string_view text) {
  return WrittenAttemptReader(text).read();
}

session::StoreResult<BackgroundSubagentRecord> read_background_record(std::string_view text) {
  if (auto written = read_written_background_record(text)) return std::move(*written);
  return sqlite::deserialize_json_record<BackgroundSubagentRecord>(text);
}

}  // namespace quorvantis::storage::background
