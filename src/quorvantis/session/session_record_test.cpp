#include "quorvantis/session/session_record.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/session/session_testing.hpp"

namespace quorvantis::session {
namespace {

using test_support::at;

// sha256sum over the domain text, a zero byte and "/home/u/proj".
constexpr std::string_view kProjDigest = "sha256:67a55206bab8b26ae4642261904a2965c6c730772a2a7f2bb6dbc44f0ae2b133";

std::string envelope(int version, const std::string& payload) {
  return R"({"schema":"quorvantis.session.session_record","version":)" + std::to_string(version) +
         R"(,"payload":)" + payload + "}";
}

const std::string kMinimal = R"({"session_id":"s","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z")";

TEST(SessionRecord, NewRecordWritesItsEightKeys) {
  const auto record = SessionRecord::create(core::SessionId("session_1"), base::ManualClock(at("2026-02-03T04:05:06Z")));
  EXPECT_EQ(base::to_json_text(record),
            R"({"session_id":"session_1","namespace_id":"local","revision":1,"deletion_fence":{"state":"stable"},)"
            R"("status":"active","state":{"agent_id":"main"},"created_at":"2026-02-03T04:05:06Z","updated_at":"2026-02-03T04:05:06Z"})");
  EXPECT_EQ(default_session_namespace(), "local");
}

TEST(SessionRecord, PopulatedRecordRoundTrips) {
  const std::string text =
      R"({"session_id":"s","namespace_id":"team","owner_id":"u1","revision":7,"deletion_fence":{"state":"deleting",)"
      R"("fence_id":"f1","expected_revision":6,"requested_by":"admin","started_at":"2026-01-01T00:00:00.001Z"},)"
      R"("title":"T","workspace":{"workspace_id":"w1","provenance_digest":"d"},"profile":"p","status":"archived",)"
      R"("state":{"agent_id":"main","started_at":"2026-01-01T00:00:00Z"},"environment_state":{"provider":"local","reference":"r"},"stream_cursors":[{"position":)"
      R"({"family":"display","scope":"run:r","sequence":2},"created_at":"2026-01-01T00:00:00Z"}],)"
      R"("trace_context":{"trace_id":"t"},"parent_session_id":"ps","head_run_id":"r1","head_success_run_id":"r0",)"
      R"("active_run_id":"r2","created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-02T00:00:00Z",)"
      R"("metadata":{"k":1}})";
  auto read = core::from_versioned_json<SessionRecord>(envelope(2, text));
  ASSERT_TRUE(read.has_value()) << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), text);
}

TEST(SessionRecord, StoredForms) {
  const std::string written =
      R"({"session_id":"s","namespace_id":"local","revision":1,"deletion_fence":{"state":"stable"},)"
      R"("status":"active","state":{"agent_id":"main"},"created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"})";
  for (const auto& text : {kMinimal + "}", envelope(1, kMinimal + "}"), envelope(2, kMinimal + "}")}) {
    auto read = core::from_versioned_json<SessionRecord>(text);
    ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
    EXPECT_EQ(base::to_json_text(*read), written);
  }

  // Version 1: the old workspace text becomes a legacy provenance; current keys are kept.
  auto v1 = core::from_versioned_json<SessionRecord>(envelope(
      1, kMinimal + R"(,"workspace":"/home/u/proj","namespace_id":"n","owner_id":"o","deletion_fence":)"
                    R"({"state":"deleted","fence_id":"f","deleted_at":"2026-01-01T00:00:00Z"}})"));
  ASSERT_TRUE(v1.has_value()) << v1.error().display();
  EXPECT_EQ(v1->workspace, (WorkspaceProvenanceRef{.workspace_id = "legacy:" + std::string(kProjDigest),
                                                   .display_label = "/home/u/proj",
                                                   .provenance_digest = std::string(kProjDigest)}));
  EXPECT_TRUE(v1->validate_provenance().has_value());
  EXPECT_EQ(v1->namespace_id, "n");
  EXPECT_EQ(v1->owner_id, "o");
  EXPECT_TRUE(std::holds_alternative<FenceDeleted>(v1->deletion_fence));

  // An empty, null or missing old workspace means none.
  for (const std::string workspace : {R"(,"workspace":""})", R"(,"workspace":null})", "}"}) {
    auto read = core::from_versioned_json<SessionRecord>(envelope(1, kMinimal + workspace));
    ASSERT_TRUE(read.has_value()) << workspace;
    EXPECT_FALSE(read->workspace.has_value()) << workspace;
  }

  // Repeated keys: the last one wins.
  auto repeated = core::from_versioned_json<SessionRecord>(kMinimal + R"(,"title":"a","title":"b"})");
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->title, "b");

  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {envelope(2, kMinimal + R"(,"workspace":"/p"})"),
       R"(invalid durable JSON: invalid type: string "/p", expected struct WorkspaceProvenanceRef)"},
      {envelope(3, kMinimal + "}"),
       "unsupported quorvantis.session.session_record version 3; supported version is 2"},
      {envelope(1, kMinimal + R"(,"workspace":5})"), "invalid durable JSON: invalid type: integer `5`, expected a string"},
      {R"({"session_id":"s","created_at":"2026-01-01T00:00:00Z"})", "invalid durable JSON: missing field `updated_at`"},
      {envelope(2, kMinimal + R"(,"workspace":{"workspace_id":"w","provenance_digest":"d","kind":"x"}})"),
       "invalid durable JSON: unknown field `kind`, expected one of `workspace_id`, `display_label`, "
       "`provenance_digest`"},
      {"[]", "invalid durable JSON: invalid type: sequence, expected a map"},
      {kMinimal + R"(,"deletion_fence":"stable"})",
       R"(invalid durable JSON: invalid type: string "stable", expected internally tagged enum SessionDeletionFence)"},
      {kMinimal + R"(,"deletion_fence":{"state":"deleted","fence_id":"f"}})",
       "invalid durable JSON: missing field `deleted_at`"},
  };
  for (const auto& c : cases) {
    auto read = core::from_versioned_json<SessionRecord>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().display(), c.error);
  }
}

TEST(WorkspaceProvenanceRef, Validate) {
  const std::string digest = "sha256:abc";
  struct Case {
    WorkspaceProvenanceRef ref;
    std::optional<std::string_view> error;
  };
  const std::vector<Case> cases = {
      {{"   ", "l", "d"}, "workspace provenance identity is empty"},
      {{"w", "l", " \t"}, "workspace provenance identity is empty"},
      {{"legacy:x", "l", "y"}, "legacy workspace provenance is inconsistent"},
      {{"legacy:" + digest, " ", digest}, std::nullopt},
      {{"legacy:" + digest, "", digest}, "legacy workspace provenance is inconsistent"},
      {{"legacy:" + digest, std::nullopt, digest}, "legacy workspace provenance is inconsistent"},
      {{"w", std::nullopt, "anything"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = c.ref.validate();
    EXPECT_EQ(result.has_value() ? std::nullopt : std::optional(result.error()), c.error) << c.ref.workspace_id;
  }
}

}  // namespace
}  // namespace quorvantis::session
