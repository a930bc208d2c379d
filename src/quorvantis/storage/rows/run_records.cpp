#include "quorvantis/storage/rows/run_records.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "quorvantis/base/expected.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/storage/kept/record_texts.hpp"
#include "quorvantis/storage/sqlite/codec.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/storage/sqlite/statements.hpp"

namespace quorvantis::storage::records {

namespace {

using session::RunRecord;
using session::SessionStoreError;

constexpr std::string_view kLoadRun = "SELECT record FROM run_records WHERE session_id = ?1 AND run_id = ?2";
constexpr std::string_view kUpsertRun =
    "INSERT INTO run_records (session_id, run_id, record, sequence_no, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6) ON CONFLICT(session_id, run_id) DO UPDATE SET record = excluded.record, "
    "sequence_no = excluded.sequence_no, created_at = excluded.created_at, updated_at = excluded.updated_at";
constexpr std::string_view kListRuns = "SELECT record FROM run_records WHERE session_id = ?1 ORDER BY sequence_no ASC";
constexpr std::string_view kPageBefore =
    "SELECT record FROM run_records WHERE session_id = ?1 AND sequence_no < ?2 ORDER BY sequence_no DESC LIMIT ?3";
constexpr std::string_view kPageFirst =
    "SELECT record FROM run_records WHERE session_id = ?1 ORDER BY sequence_no DESC LIMIT ?2";
constexpr std::string_view kNextSequence =
    "SELECT COALESCE(MAX(sequence_no), 0) + 1 FROM run_records WHERE session_id = ?1";

session::StoreResult<void> check_provenance(const RunRecord& run) {
  if (auto valid = run.validate_provenance(); !valid) {
    return std::unexpected(SessionStoreError::failed(valid.error()));
  }
  return {};
}

std::string run_key(std::string_view session_id, std::string_view run_id) {
  std::string key;
  key.reserve(session_id.size() + run_id.size() + 1);
  key.append(session_id).push_back('\0');
  key.append(run_id);
  return key;
}

// Each checkpoint of a run reads its run row back and writes it again: the record a kept text was
// written from stands for the text's decoding.
session::StoreResult<RunRecord> decode_run_text(const KeptRecordTexts* texts, std::string_view session_id,
                                                std::string_view run_id, std::string_view text) {
  if (const auto kept = texts != nullptr ? texts->runs.find(run_key(session_id, run_id), text) : nullptr) {
    return kept->run;
  }
  return sqlite::deserialize_json_record<RunRecord>(text);
}

// The texts of every row first, the statement finished, then the decoding.
session::StoreResult<std::vector<RunRecord>> decode_after_reading(sqlite::Statement& statement) {
  std::vector<std::string> texts;
  for (;;) {
    auto row = statement.step();
    if (!row) return std::unexpected(sqlite::map_sqlite_session_error(std::move(row.error())));
    if (!*row) break;
    auto text = statement.text(0);
    if (!text) return std::unexpected(sqlite::map_sqlite_session_error(std::move(text.error())));
    texts.push_back(std::move(*text));
  }
  statement.reset();
  std::vector<RunRecord> runs;
  runs.reserve(texts.size());
  for (const auto& text : texts) {
    auto run = sqlite::deserialize_json_record<RunRecord>(text);
    if (!run) return base::forward_error(std::move(run));
    runs.push_back(std::move(*run));
  }
  if (auto valid = validate_run_records(runs); !valid) return base::forward_error(std::move(valid));
  return runs;
}

}  // namespace

session::StoreResult<RunRecord> load_run_record(sqlite::Connection& connection, std::string_view session_id,
                                                std::string_view run_id) {
  // Read in place: a kept text is only compared, never copied.
  auto read = [&](const sqlite::Statement& row) -> sqlite::Result<session::StoreResult<RunRecord>> {
    auto text = row.text_view(0);
    if (!text) return base::forward_error(std::move(text));
    return decode_run_text(connection.kept_texts(), session_id, run_id, *text);
  };
  auto run = sqlite::query_first_row(connection, kLoadRun, read, session_id, run_id);
  if (!run) return base::forward_error(std::move(run));
  if (!*run) return std::unexpected(SessionStoreError::not_found(fmt::format("{}:{}", session_id, run_id)));
  if (!**run) return base::forward_error(std::move(**run));
  if (auto valid = check_provenance(***run); !valid) return base::forward_error(std::move(valid));
  return std::move(***run);
}

session::StoreResult<void> save_run_record(sqlite::Connection& connection, const RunRecord& run) {
  if (auto valid = check_provenance(run); !valid) return valid;
  auto text = sqlite::serialize_json_record_text(run);
  if (!text) return base::forward_error(std::move(text));
  auto sequence = sqlite::checked_sql_integer(run.sequence_no);
  if (!sequence) return base::forward_error(std::move(sequence));
  auto written = sqlite::execute_statement(connection, kUpsertRun, run.session_id.str(), run.run_id.str(), text->text,
                                           *sequence, format_column_time(run.created_at),
                                           format_column_time(run.updated_at));
  if (!written) return base::forward_error(std::move(written));
  // Kept once written (a failed write leaves the row as it was), and only a text that reads back
  // as the very record written.
  if (auto* texts = connection.kept_texts(); texts != nullptr && text->reads_as_written) {
    texts->runs.keep(std::make_shared<const KeptRunText>(
        KeptRunText{.key = run_key(run.session_id.str(), run.run_id.str()),
                    .text = std::make_shared<const base::LargeString>(std::move(text->text)), .run = run}));
  }
  return {};
}

session::StoreResult<std::vector<RunRecord>> list_run_records(sqlite::Connection& connection,
                                                              std::string_view session_id) {
  auto statement = sqlite::prepare_statement(connection, kListRuns);
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_all(session_id); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  auto runs = sqlite::collect_json_record_rows<RunRecord>(*statement);
  if (!runs) return runs;
  if (auto valid = validate_run_records(*runs); !valid) return base::forward_error(std::move(valid));
  return runs;
}

session::StoreResult<session::RunPage> list_run_record_page(sqlite::Connection& connection,
                                                            std::string_view session_id,
                                                            const session::RunPageQuery& query) {
  const auto limit = query.limit();
  auto fetch = sqlite::checked_sql_integer(base::saturating_add(limit, 1));
  if (!fetch) return base::forward_error(std::move(fetch));
  std::optional<std::int64_t> bound;
  if (query.before_sequence()) {
    auto converted = sqlite::checked_sql_integer(*query.before_sequence());
    if (!converted) return base::forward_error(std::move(converted));
    bound = *converted;
  }
  auto statement = sqlite::prepare_statement(connection, bound ? kPageBefore : kPageFirst);
  if (!statement) return base::forward_error(std::move(statement));
  auto bound_ok = bound ? statement->bind_all(session_id, *bound, *fetch) : statement->bind_all(session_id, *fetch);
  if (!bound_ok) return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound_ok.error())));
  auto runs = decode_after_reading(*statement);
  if (!runs) return base::forward_error(std::move(runs));

  session::RunPage page;
  page.has_more = runs->size() > limit;
  if (page.has_more) runs->resize(limit);
  page.next_key = runs->empty() ? query.before_sequence() : std::optional(runs->back().sequence_no);
  page.runs = std::move(*runs);
  return page;
}

session::StoreResult<std::vector<RunRecord>> list_recent_run_records(sqlite::Connection& connection,
                                                                     std::string_view session_id, std::size_t limit) {
  if (limit == 0) return std::vector<RunRecord>{};
  auto fetch = sqlite::checked_sql_integer(limit);
  if (!fetch) return base::forward_error(std::move(fetch));
  auto statement = sqlite::prepare_statement(connection, kPageFirst);
  if (!statement) return base::forward_error(std::move(statement));
  if (auto bound = statement->bind_all(session_id, *fetch); !bound) {
    return std::unexpected(sqlite::map_sqlite_session_error(std::move(bound.error())));
  }
  auto runs = decode_after_reading(*statement);
  if (runs) std::ranges::reverse(*runs);
  return runs;
}

session::StoreResult<void> validate_run_records(const std::vector<RunRecord>& runs) {
  for (const auto& run : runs) {
    if (auto valid = check_provenance(run); !valid) return valid;
  }
  return {};
}

session::StoreResult<std::optional<RunRecord>> allocate_or_reuse_run_sequence(sqlite::Connection& connection,
                                                                              RunRecord& run) {
  auto text = sqlite::query_optional_text(connection, kLoadRun, run.session_id.str(), run.run_id.str());
  if (!text) return base::forward_error(std::move(text));
  if (*text) {
    auto stored = sqlite::deserialize_json_record<RunRecord>(**text);
    if (!stored) return base::forward_error(std::move(stored));
    if (run.sequence_no != 0 && run.sequence_no != stored->sequence_no) {
      return std::unexpected(SessionStoreError::failed(
          fmt::format("run sequence is immutable for session {} and run {}: persisted {}, received {}",
                      run.session_id.str(), run.run_id.str(), stored->sequence_no, run.sequence_no)));
    }
    run.sequence_no = stored->sequence_no;
    return std::optional(std::move(*stored));
  }
  if (run.sequence_no == 0) {
    auto next = sqlite::query_integer(connection, kNextSequence, run.session_id.str());
    if (!next) return base::forward_error(std::move(next));
    auto sequence = sqlite::checked_unsigned(*next);
    if (!sequence) return base::forward_error(std::move(sequence));
    run.sequence_no = *sequence;
  }
  return std::optional<RunRecord>();
}

session::StoreResult<void> advance_run_revision(RunRecord& run) {
  if (run.revision == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(SessionStoreError::failed(fmt::format("run {} revision overflow", run.run_id.str())));
  }
  ++run.revision;
  return {};
}

void apply_run_to_session(session::SessionRecord& session, const RunRecord& run) {
  using session::DurableRunStatus;
  session.head_run_id = run.run_id;
  const bool was_active = session.active_run_id == run.run_id;
  switch (run.status) {
    case DurableRunStatus::queued:
    case DurableRunStatus::starting:
    case DurableRunStatus::running:
    case DurableRunStatus::waiting: session.active_run_id = run.run_id; break;
    case DurableRunStatus::completed:
      session.head_success_run_id = run.run_id;
      if (was_active) session.active_run_id.reset();
      break;
    case DurableRunStatus::failed:
    case DurableRunStatus::cancelled:
      if (was_active) session.active_run_id.reset();
      break;
  }
  session.revision = base::saturating_add(session.revision, 1);
  session.updated_at = run.updated_at;
}

}  // namespace quorvantis::storage::records
