#include "quorvantis/session/run_publications.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvantis::session {
namespace {

using C = DurableHostEventClass;

RunRecord run(std::string session, std::string id, DurableRunStatus status, std::optional<std::string> preview) {
  const base::ManualClock clock(*base::parse_rfc3339("2026-03-01T10:00:00Z"));
  auto r = RunRecord::create(core::SessionId(std::move(session)), core::RunId(std::move(id)),
                             core::ConversationId("c1"), clock);
  r.status = status;
  r.output_preview = std::move(preview);
  r.updated_at = *base::parse_rfc3339("2026-03-01T10:00:05.5Z");
  return r;
}

std::vector<C> classes(const std::vector<PendingHostEventPublication>& publications) {
  std::vector<C> out;
  for (const auto& p : publications) out.push_back(p.event_class);
  return out;
}

TEST(RunPublications, QueuedRunAlone) {
  const auto queued = run("s1", "r1", DurableRunStatus::queued, std::nullopt);
  std::vector<PendingHostEventPublication> publications;
  ASSERT_TRUE(append_authoritative_run_publications(publications, "run-evidence:x", {&queued, 1}).has_value());
  ASSERT_EQ(publications.size(), 1u);
  const auto& p = publications[0];
  EXPECT_EQ(p.event_class, C::run_changed);
  EXPECT_EQ(p.scope, DurableHostEventScope(RunScope{core::SessionId("s1"), core::RunId("r1")}));
  EXPECT_EQ(p.occurred_at, queued.updated_at);
  EXPECT_EQ(p.publication_key, EventPublicationKey::derive("run-evidence:x", 0, p.scope, C::run_changed).value());
  EXPECT_EQ(base::dump_json(p.projection),
            R"({"kind":"run_changed","run":{"createdAt":"2026-03-01T10:00:00Z","revision":"1","runId":"r1",)"
            R"("sessionId":"s1","status":"queued","updatedAt":"2026-03-01T10:00:05.500Z"}})");
}

TEST(RunPublications, OrderAndProjections) {
  auto completed = run("s1", "r1", DurableRunStatus::completed, "done");
  completed.revision = 3;
  std::vector<PendingHostEventPublication> publications;
  ASSERT_TRUE(append_authoritative_run_publications(publications, "id", {&completed, 1}).has_value());
  EXPECT_EQ(classes(publications), (std::vector{C::output_available, C::run_changed}));
  EXPECT_EQ(base::dump_json(publications[0].projection),
            R"({"kind":"output_available","outputRef":"run-output:s1:r1:3","preview":"done","runId":"r1",)"
            R"("sessionId":"s1"})");
  EXPECT_EQ(publications[1].projection["run"]["outputPreview"], "done");

  const auto running = run("s1", "r2", DurableRunStatus::running, "partial");
  publications.clear();
  ASSERT_TRUE(append_authoritative_run_publications(publications, "id", {&running, 1}).has_value());
  EXPECT_EQ(classes(publications), (std::vector{C::run_changed, C::output_available}));

  // The caller's run_changed is kept; the added output notice moves in front of it.
  auto failed = run("s1", "r3", DurableRunStatus::failed, "partial");
  failed.terminal_error = RunTerminalError{.code = "legacy_status_update_failed", .message = "m"};
  failed.revision = 12;
  publications = {run_changed_publication("caller", 0, failed).value()};
  const auto unrelated = run_changed_publication("caller", 1, running).value();
  publications.push_back(unrelated);
  ASSERT_TRUE(append_authoritative_run_publications(publications, "id", {&failed, 1}).has_value());
  ASSERT_EQ(classes(publications), (std::vector{C::output_available, C::run_changed, C::run_changed}));
  EXPECT_EQ(publications[2], unrelated);
  EXPECT_EQ(publications[1].projection["run"]["diagnosticRef"], "legacy_status_update_failed");
  EXPECT_EQ(publications[1].projection["run"]["revision"], "12");
  EXPECT_FALSE(publications[0].projection.contains("diagnosticRef"));
}

TEST(RunPublications, OrdinalsRepeatsAndStableKeys) {
  const std::vector<RunRecord> runs = {run("s1", "r1", DurableRunStatus::queued, std::nullopt),
                                       run("s1", "r2", DurableRunStatus::queued, std::nullopt),
                                       run("s1", "r1", DurableRunStatus::queued, std::nullopt)};
  std::vector<PendingHostEventPublication> first, second;
  ASSERT_TRUE(append_authoritative_run_publications(first, "id", runs).has_value());
  ASSERT_TRUE(append_authoritative_run_publications(second, "id", runs).has_value());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1].publication_key,
            EventPublicationKey::derive("id", 1, first[1].scope, C::run_changed).value());
  EXPECT_EQ(first, second);

  std::vector<PendingHostEventPublication> none;
  const auto failed = append_authoritative_run_publications(none, "", runs);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().detail(), "host event transition identity cannot be empty");
}

}  // namespace
}  // namespace quorvantis::session
