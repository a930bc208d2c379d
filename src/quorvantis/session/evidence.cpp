#include "quorvantis/session/evidence.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/base/sha256.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::session {

namespace {

using EvidenceCheck = std::expected<void, SessionStoreError>;

EvidenceCheck evidence_failure(std::string detail) {
  return std::unexpected(SessionStoreError::failed(std::move(detail)));
}

bool names(const base::JsonObject& metadata, std::string_view key, std::string_view expected) {
  const auto found = metadata.find(key);
  if (found == metadata.end()) return true;
  return found->second.is_string() && found->second.get_ref<const std::string&>() == expected;
}

// The first sequence met twice, if any.
template <class Items>
std::optional<std::uint64_t> repeated_sequence(const Items& items) {
  std::unordered_set<std::uint64_t> seen;
  seen.reserve(items.size());
  for (const auto& item : items) {
    if (!seen.insert(item.sequence).second) return item.sequence;
  }
  return std::nullopt;
}

struct PairHash {
  std::size_t operator()(const std::pair<int, std::string_view>& p) const noexcept {
    return std::hash<std::string_view>{}(p.second) * 31 + static_cast<std::size_t>(p.first);
  }
};

// The commit's context state as given, in the object or the array form of the commit.
const base::Json* context_state_json(const base::Json& commit) {
  if (commit.is_object()) {
    const auto found = commit.find("context_state");
    return found == commit.end() ? nullptr : &*found;
  }
  constexpr std::size_t kPosition = 1;
  static_assert(std::get<kPosition>(RunEvidenceCommit::fields()).key == "context_state");
  return commit.is_array() && commit.size() > kPosition ? &commit[kPosition] : nullptr;
}

class HashSink final : public base::TextSink {
 public:
  void consume(std::string_view text) override { hasher.update(text); }
  base::Sha256 hasher;
};

}  // namespace

std::optional<std::string> durable_identity_text(const base::JsonObject& metadata, std::string_view key) {
  const auto found = metadata.find(key);
  if (found == metadata.end() || !found->second.is_string()) return std::nullopt;
  const auto& text = found->second.get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

EvidenceCheck validate_environment_envelope(const base::Json& value) {
  if (!value.is_object()) return evidence_failure("environment state must use a versioned envelope");
  const auto schema = value.find("schema");
  const auto version = value.find("version");
  const bool valid = schema != value.end() && schema->is_string() &&
                     schema->get_ref<const std::string&>() == core::schema::kEnvironmentState &&
                     version != value.end() && version->is_number_integer() &&
                     (version->is_number_unsigned() ? version->get<std::uint64_t>() == 1
                                                    : version->get<std::int64_t>() == 1) &&
                     value.contains("payload");
  if (!valid) return evidence_failure("environment state must use quorvantis.environment.state version 1");
  return {};
}

EvidenceCheck RunEvidenceCommit::validate_structure() const {
  const auto& r = run;
  if (r.metadata.contains(kRunEvidenceDigestKey)) {
    return evidence_failure("reserved run metadata key quorvantis.run_evidence_sha256 cannot be supplied by callers");
  }
  const auto session_text = r.session_id.view();
  const auto run_text = r.run_id.view();
  const auto scope = stream::run_scope(run_text);

  // Primary identity.
  const auto identity_ok = [&] {
    if (context_state.conversation_id && *context_state.conversation_id != r.conversation_id) return false;
    if (!names(context_state.metadata, kDurableSessionIdKey, session_text)) return false;
    if (!names(context_state.metadata, kDurableRunIdKey, run_text)) return false;
    for (const auto& c : checkpoints) {
      if (c.run_id != r.run_id || c.conversation_id != r.conversation_id || c.state.run_id != r.run_id ||
          c.state.conversation_id != r.conversation_id || c.node != c.resume.node ||
          c.run_step != c.resume.run_step || c.run_step != c.state.run_step) {
        return false;
      }
    }
    for (const auto& a : approvals) {
      if (a.session_id != session_text || a.run_id != run_text) return false;
    }
    for (const auto& d : deferred_tools) {
      if (d.session_id != session_text || d.run_id != run_text) return false;
    }
    for (const auto& m : display_messages) {
      if (m.session_id != session_text) return false;
    }
    for (const auto& e : replay_events) {
      if (e.scope != scope) return false;
    }
    return true;
  };
  if (!identity_ok()) return evidence_failure(fmt::format("run evidence identity mismatch for session {} and run {}", session_text, run_text));

  // Stream evidence.
  if (auto repeated = repeated_sequence(stream_records)) return evidence_failure(fmt::format("duplicate raw stream sequence {}", *repeated));
  if (auto repeated = repeated_sequence(display_messages)) {
    return evidence_failure(fmt::format("duplicate display stream sequence {}", *repeated));
  }
  if (auto repeated = repeated_sequence(replay_events)) return evidence_failure(fmt::format("duplicate replay event sequence {}", *repeated));
  std::unordered_set<std::pair<int, std::string_view>, PairHash> cursor_keys;
  for (const auto& cursor : stream_cursors) {
    if (auto valid = cursor.validate_for_run(r.run_id); !valid) return evidence_failure(valid.error().display());
    if (!cursor_keys.emplace(static_cast<int>(cursor.position.family), cursor.position.scope.view()).second) {
      return evidence_failure(fmt::format("duplicate stream cursor family/scope for run {}", run_text));
    }
  }
  if (display_snapshot) {
    if (auto valid = display_snapshot->validate(stream::ReplayCursorFamily::display, scope); !valid) {
      return evidence_failure(valid.error().display());
    }
    for (const auto& m : display_snapshot->display_messages) {
      if (m.session_id != session_text || m.run_id != run_text) {
        return evidence_failure(fmt::format("display snapshot ownership mismatch for session {} and run {}", session_text, run_text));
      }
    }
  }

  if (environment_state) {
    if (auto valid = validate_environment_envelope(*environment_state); !valid) return valid;
  }

  // Host-event publications.
  std::unordered_set<std::string_view> keys;
  std::unordered_set<std::string_view> event_ids;
  for (const auto& publication : host_event_publications) {
    if (auto valid = publication.validate(); !valid) return valid;
    if (!keys.insert(publication.publication_key.value).second || !event_ids.insert(publication.event_id).second) {
      return evidence_failure(fmt::format("duplicate host event publication for run {}", run_text));
    }
    if (std::holds_alternative<GlobalScope>(publication.scope)) {
      return evidence_failure(fmt::format("run evidence {} cannot publish a global host event", run_text));
    }
    if (const auto* s = std::get_if<SessionScope>(&publication.scope); s && s->session_id != r.session_id) {
      return evidence_failure(fmt::format("host event session scope mismatch for run {}", run_text));
    }
    if (const auto* s = std::get_if<RunScope>(&publication.scope)) {
      bool known_run = s->run_id == r.run_id;
      for (const auto& update : related_run_updates) known_run = known_run || s->run_id == update.run_id;
      if (s->session_id != r.session_id || !known_run) {
        return evidence_failure(fmt::format("host event run scope mismatch for run {}", run_text));
      }
    }
  }

  // The related run update.
  if (related_run_updates.empty()) return {};
  const auto& u = related_run_updates.front();
  if (related_run_updates.size() > 1 || !r.restore_from_run_id || u.run_id != *r.restore_from_run_id) {
    return evidence_failure(fmt::format("related run update must match restore_from_run_id for run {}", run_text));
  }
  if (u.run_id == r.run_id) return evidence_failure(fmt::format("invalid or duplicate related run update {} for run {}", u.run_id, run_text));
  if (!u.resume_claim_id || u.resume_claim_id->empty()) {
    return evidence_failure(fmt::format("related run update {} requires an exclusive resume claim", u.run_id));
  }
  const auto related_mismatch = [&] {
    return evidence_failure(fmt::format("related run evidence identity mismatch for session {} and run {}", session_text, u.run_id));
  };
  for (const auto& a : u.approvals) {
    if (a.session_id != session_text || a.run_id != u.run_id.view()) return related_mismatch();
  }
  for (const auto& d : u.deferred_tools) {
    if (d.session_id != session_text || d.run_id != u.run_id.view()) return related_mismatch();
  }
  std::unordered_set<std::string_view> ids;
  for (const auto& a : u.approvals) {
    if (!ids.insert(a.approval_id).second) return evidence_failure(fmt::format("duplicate approval id {} in related run update", a.approval_id));
  }
  ids.clear();
  for (const auto& d : u.deferred_tools) {
    if (!ids.insert(d.deferred_id).second) {
      return evidence_failure(fmt::format("duplicate deferred tool id {} in related run update", d.deferred_id));
    }
  }
  return {};
}

EvidenceCheck RunEvidenceCommit::validate_terminal_projections() const {
  if (auto valid = run.validate_new_write(); !valid) {
    return evidence_failure(fmt::format("invalid terminal evidence for run {}: {}", run.run_id, valid.error().display()));
  }
  for (const auto& u : related_run_updates) {
    const RunTerminalProjection projection{
        .output_preview = u.output_preview, .terminal_error = u.terminal_error, .status = u.status};
    if (auto valid = projection.validate(); !valid) {
      return evidence_failure(fmt::format("invalid related run update {}: {}", u.run_id, valid.error().display()));
    }
  }
  return {};
}

void RunEvidenceCommit::after_read(RunEvidenceCommit& commit, const base::Json& json) {
  const auto* state = context_state_json(json);
  if (state != nullptr && !base::holds_field<context::ResumableState>(*state, "started_at")) {
    commit.context_state.started_at = base::Timestamp{};
  }
}

std::expected<std::string, SessionStoreError> RunEvidenceCommit::digest() const {
  HashSink sink;
  base::Writer w(sink);
  base::Codec<RunEvidenceCommit>::write(w, *this);
  w.flush();
  if (w.failure()) return std::unexpected(SessionStoreError::failed(*w.failure()));
  return sink.hasher.finish_hex();
}

namespace {

// The commit's canonical text, the members `texts` holds written as their texts.
void write_with_texts(base::Writer& w, const RunEvidenceCommit& commit, const RunEvidenceTexts& texts) {
  const auto list = [&w](std::string_view key, const std::vector<std::string_view>& elements, std::size_t size) {
    if (elements.size() != size) return false;
    w.key(key);
    w.begin_array();
    for (const auto element : elements) w.written_value(element);
    w.end_array();
    return true;
  };
  base::write_record_with(w, commit, [&](base::Writer& out, std::string_view key) {
    if (key == "context_state" && texts.context_state) {
      out.key(key);
      out.written_value(*texts.context_state);
      return true;
    }
    if (key == "stream_records") return list(key, texts.stream_records, commit.stream_records.size());
    if (key == "checkpoints") return list(key, texts.checkpoints, commit.checkpoints.size());
    if (key == "replay_events") return list(key, texts.replay_events, commit.replay_events.size());
    return false;
  });
  w.flush();
}

}  // namespace

std::expected<std::string, SessionStoreError> RunEvidenceCommit::digest(const RunEvidenceTexts& texts) const {
  HashSink sink;
  base::Writer w(sink);
  write_with_texts(w, *this, texts);
  if (w.failure()) return std::unexpected(SessionStoreError::failed(*w.failure()));
  return sink.hasher.finish_hex();
}

// Takes the writer's chunks: one that lies in a held text (a large member text the writer hands
// over as it stands) is kept as a reference into it, any other is copied.
class RunEvidenceDigestText::Sink final : public base::TextSink {
 public:
  explicit Sink(RunEvidenceDigestText& out) : out_(out) {
    std::ranges::sort(out_.held_, std::less<>{}, [](const auto& text) { return text->data(); });
  }

  void consume(std::string_view text) override {
    if (text.empty()) return;
    out_.size_ += text.size();
    if (const auto* held = holder_of(text)) {
      out_.pieces_.push_back({held, static_cast<std::size_t>(text.data() - held->data()), text.size()});
      return;
    }
    if (out_.pieces_.empty() || out_.pieces_.back().held != nullptr) {
      out_.pieces_.push_back({nullptr, out_.copied_.size(), 0});
    }
    out_.copied_.append(text);
    out_.pieces_.back().size += text.size();
  }

 private:
  const base::LargeString* holder_of(std::string_view text) const {
    const std::less<> before;
    // The last held text starting at or before `text`, if `text` ends within it.
    const auto start = [](const auto& held) { return held->data(); };
    auto after = std::ranges::upper_bound(out_.held_, text.data(), before, start);
    if (after == out_.held_.begin()) return nullptr;
    const auto& held = **std::prev(after);
    return before(held.data() + held.size(), text.data() + text.size()) ? nullptr : &held;
  }

  RunEvidenceDigestText& out_;
};

std::string RunEvidenceDigestText::digest() const {
  base::Sha256 hasher;
  for (const auto& piece : pieces_) {
    const std::string_view text = piece.held != nullptr ? std::string_view(*piece.held) : std::string_view(copied_);
    hasher.update(text.substr(piece.offset, piece.size));
  }
  return hasher.finish_hex();
}

std::expected<RunEvidenceDigestText, SessionStoreError> RunEvidenceCommit::digest_text(
    const RunEvidenceTexts& texts) const {
  RunEvidenceDigestText out;
  out.held_ = texts.held;
  std::erase(out.held_, nullptr);
  RunEvidenceDigestText::Sink sink(out);
  base::Writer w(sink);
  write_with_texts(w, *this, texts);
  if (w.failure()) return std::unexpected(SessionStoreError::failed(*w.failure()));
  return out;
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::RelatedRunUpdate);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::RunEvidenceCommit);
