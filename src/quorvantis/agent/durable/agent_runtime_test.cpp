#include "quorvantis/agent/durable/agent_runtime.hpp"

#include <gtest/gtest.h>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/context/state_export.hpp"
#include "quorvantis/environment/virtual_provider.hpp"
#include "quorvantis/model/test_models.hpp"
#include "quorvantis/session/store/executor.hpp"
#include "quorvantis/session/store/recording_store_testing.hpp"
#include "quorvantis/storage/sqlite/outside_reader_testing.hpp"
#include "quorvantis/storage/store/session_store.hpp"

namespace quorvantis::agent::durable {
namespace {

using base::Json;
// The test stores as the whole stores the runtime takes.
using FencedStore = session::WholeStore<session::test_support::FencedStore>;
using PlainStore = session::WholeStore<session::test_support::PlainStore>;

constexpr std::string_view kSessionKey = "quorvantis.durable_session_id";
constexpr std::string_view kRunKey = "quorvantis.durable_run_id";
constexpr std::string_view kCliRunKey = "cli.run_id";

AgentBuilder text_agent(std::vector<std::string> replies = {}) {
  std::vector<model::ModelResponse> responses;
  for (auto& reply : replies) responses.push_back(model::ModelResponse::text(std::move(reply)));
  return AgentBuilder(std::make_shared<model::TestModel>(model::TestModel::with_responses(std::move(responses))));
}

const Json* metadata_value(const context::AgentContext& context, std::string_view key) {
  const auto found = context.metadata.find(key);
  return found == context.metadata.end() ? nullptr : &found->second;
}

const session::SessionStoreExecutor* store_executor(const runtime::Agent& agent) {
  return dynamic_cast<const session::SessionStoreExecutor*>(agent.executor.get());
}

context::ResumableState state_with(base::JsonObject metadata) {
  context::AgentContext context;
  context.session_id = core::SessionId("session_from_state");
  context.metadata = std::move(metadata);
  return context::export_full_state(context);
}

TEST(AgentRuntimeBuilder, ChoosesTheDurableSessionId) {
  struct Case {
    std::string name;
    std::optional<std::string> builder_id;
    std::optional<Json> context_value;
    std::optional<Json> state_value;
    // None: a fresh id.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"builder id first", "session_builder", Json("session_context"), std::nullopt, "session_builder"},
      {"then the context", std::nullopt, Json("session_context"), std::nullopt, "session_context"},
      {"then the state", std::nullopt, std::nullopt, Json("session_state"), "session_state"},
      {"a builder id wins over the state", "session_builder", std::nullopt, Json("session_state"), "session_builder"},
      {"an empty text in the context", std::nullopt, Json(""), std::nullopt, std::nullopt},
      {"a number in the context", std::nullopt, Json(7), std::nullopt, std::nullopt},
      {"an empty text in the state", std::nullopt, std::nullopt, Json(""), std::nullopt},
      {"an object in the state", std::nullopt, std::nullopt, Json::object(), std::nullopt},
      {"nothing anywhere", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<context::AgentContext> given;
    if (c.context_value) {
      given.emplace();
      given->metadata.insert_or_assign(std::string(kSessionKey), *c.context_value);
    }
    auto builder = AgentRuntimeBuilder(text_agent(), given).session_store(std::make_shared<PlainStore>());
    if (c.builder_id) builder = std::move(builder).durable_session_id(*c.builder_id);
    if (c.state_value) builder = std::move(builder).state(state_with({{std::string(kSessionKey), *c.state_value}}));
    const auto runtime = std::move(builder).build();

    ASSERT_TRUE(runtime.durability().has_value()) << c.name;
    const auto& chosen = runtime.durability()->recorder.session_id;
    if (c.expected) {
      EXPECT_EQ(chosen, *c.expected) << c.name;
    } else {
      EXPECT_TRUE(chosen.starts_with("session_") && chosen.size() == 8 + 36) << c.name << ": " << chosen;
    }
    const auto* bound = metadata_value(runtime.session().context(), kSessionKey);
    ASSERT_NE(bound, nullptr) << c.name;
    EXPECT_EQ(*bound, Json(chosen)) << c.name;
    const auto* executor = store_executor(runtime.session().agent());
    ASSERT_NE(executor, nullptr) << c.name;
    EXPECT_EQ(executor->session_id().str(), chosen) << c.name;
    EXPECT_FALSE(executor->lease().has_value()) << c.name;
    EXPECT_TRUE(runtime.session().durable_hitl_preparation()) << c.name;
    EXPECT_NE(runtime.durability()->recorder.projector, nullptr) << c.name;
  }
}

TEST(AgentRuntimeBuilder, LeaseMakesTheRuntimeFenced) {
  session::RunAdmissionLease lease;
  lease.admission_id = "admission_1";
  const auto runtime =
      AgentRuntimeBuilder(text_agent(), std::nullopt, lease).session_store(std::make_shared<PlainStore>()).build();
  ASSERT_TRUE(runtime.durability().has_value());
  EXPECT_EQ(runtime.durability()->recorder.admission, lease);
  EXPECT_EQ(store_executor(runtime.session().agent())->lease(), lease);
}

TEST(AgentRuntimeBuilder, WithoutAStoreTheRuntimeIsNotDurable) {
  context::SecurityConfig security;
  security.shell_review.emplace().enabled = true;
  for (const bool durable : {false, true}) {
    context::AgentContext given;
    given.session_id = core::SessionId("session_given");
    auto environment = std::make_shared<environment::VirtualEnvironmentProvider>(
        environment::VirtualEnvironmentProvider::create());
    auto builder = AgentRuntimeBuilder(text_agent(), given)
                       .state(state_with({}))
                       .security(security)
                       .environment(environment);
    if (durable) builder = std::move(builder).session_store(std::make_shared<PlainStore>());
    const auto runtime = std::move(builder).build();
    const auto& context = runtime.session().context();

    // The state wins; the context given with it is dropped.
    EXPECT_EQ(context.session_id, core::SessionId("session_from_state")) << durable;
    EXPECT_EQ(context.security, security) << durable;
    EXPECT_EQ(runtime.session().environment_provider(), environment) << durable;
    EXPECT_EQ(runtime.durability().has_value(), durable);
    EXPECT_EQ(metadata_value(context, kSessionKey) != nullptr, durable);
    EXPECT_EQ(metadata_value(context, kRunKey), nullptr);
    EXPECT_EQ(store_executor(runtime.session().agent()) != nullptr, durable);
    EXPECT_EQ(runtime.session().agent().executor->requires_durable_hitl_preparation(), durable);
  }
}

TEST(AgentRuntimeBuilder, OptionsSetWhatIsGivenAndLeaveTheRest) {
  context::SecurityConfig security;
  security.shell_review.emplace().enabled = true;
  auto environment =
      std::make_shared<environment::VirtualEnvironmentProvider>(environment::VirtualEnvironmentProvider::create());
  context::AgentContext given;
  given.session_id = core::SessionId("session_given");
  const auto runtime = AgentRuntimeBuilder(text_agent(), given)
                           .durable_session_id("session_builder")
                           .options({.session_store = std::make_shared<PlainStore>(),
                                     .state = state_with({}),
                                     .environment = environment,
                                     .security = security})
                           .build();
  ASSERT_TRUE(runtime.durability().has_value());
  EXPECT_EQ(runtime.durability()->recorder.session_id, "session_builder") << "an id set before is kept";
  EXPECT_EQ(runtime.session().context().session_id, core::SessionId("session_from_state")) << "the state wins";
  EXPECT_EQ(runtime.session().context().security, security);
  EXPECT_EQ(runtime.session().environment_provider(), environment);

  const auto plain = AgentRuntimeBuilder(text_agent(), given).options({}).build();
  EXPECT_FALSE(plain.durability().has_value());
  EXPECT_EQ(plain.session().context().session_id, core::SessionId("session_given"));
}

TEST(AgentRuntime, RebindingDropsTheRunIdsAndKeepsTheRest) {
  auto runtime = AgentRuntimeBuilder(text_agent())
                     .session_store(std::make_shared<PlainStore>())
                     .durable_session_id("session_bound")
                     .build();
  auto& metadata = runtime.session().context().metadata;
  metadata.insert_or_assign(std::string(kRunKey), "run_7");
  metadata.insert_or_assign(std::string(kCliRunKey), "run_7");
  metadata.insert_or_assign("kept", true);
  runtime::AgentRunResult result;
  result.state.run_id = core::RunId("run_7");
  result.state.status = core::RunLifecycle::waiting;
  runtime.session().record_result(result);

  runtime.rebind_session_to_runtime_executor();

  const auto& rebound = runtime.session();
  EXPECT_EQ(rebound.context().metadata,
            (base::JsonObject{{std::string(kSessionKey), "session_bound"}, {"kept", true}}));
  ASSERT_TRUE(rebound.last_run_state().has_value());
  EXPECT_EQ(rebound.last_run_state()->run_id, core::RunId("run_7"));
  EXPECT_TRUE(rebound.durable_hitl_preparation());
  EXPECT_EQ(rebound.agent().executor, runtime.app().agent().executor);
}

TEST(AgentRuntime, PreparedHitlSessionsCarryTheGivenSession) {
  const auto runtime = AgentRuntimeBuilder(text_agent()).session_store(std::make_shared<PlainStore>()).build();
  const auto state = state_with({{std::string(kRunKey), "run_7"},
                                 {std::string(kCliRunKey), "run_7"},
                                 {std::string(kSessionKey), "session_old"}});
  const auto prepared = runtime.prepared_durable_hitl_session(state, "session_given");
  EXPECT_EQ(prepared.context().metadata,
            (base::JsonObject{{std::string(kCliRunKey), "run_7"}, {std::string(kSessionKey), "session_given"}}));
  EXPECT_EQ(prepared.agent().executor, runtime.app().agent().executor);
}

TEST(AgentRuntime, FencedHitlSessionCheckpointsOnlyThroughTheFence) {
  auto fenced_store = std::make_shared<FencedStore>();
  auto own_store = std::make_shared<PlainStore>();
  const auto runtime = AgentRuntimeBuilder(text_agent({"done"})).session_store(own_store).build();
  session::RunAdmissionLease lease;
  lease.admission_id = "admission_1";
  auto prepared = runtime.prepared_fenced_durable_hitl_session(state_with({{std::string(kRunKey), "run_7"}}),
                                                               "session_given", fenced_store, lease);
  EXPECT_EQ(metadata_value(prepared.context(), kRunKey), nullptr);
  EXPECT_EQ(store_executor(prepared.agent())->lease(), lease);

  const auto result = async::block_on(prepared.run("go on"));
  ASSERT_TRUE(result.has_value()) << result.error().display();
  ASSERT_FALSE(fenced_store->calls.empty());
  for (const auto& call : fenced_store->calls) EXPECT_EQ(call, "commit_checkpoint_fenced");
  EXPECT_TRUE(own_store->calls.empty());
}

TEST(AgentDurabilityError, Display) {
  const std::vector<std::pair<AgentDurabilityError, std::string>> cases = {
      {AgentDurabilityError::not_bound(), "agent runtime is not bound to a durable session store"},
      {AgentDurabilityError::session_mismatch("session_a", "session_b"),
       "durable runtime is bound to session session_a, not session_b"},
      {AgentDurabilityError::missing_checkpoint_state("session_a", "run_1"),
       "resume snapshot for session_a:run_1 has no checkpoint state"},
      {AgentDurabilityError::invalid_continuation_evidence("lease lost"),
       "invalid durable continuation evidence: lease lost"},
      {AgentDurabilityError::store(session::SessionStoreError::not_found("session s")),
       session::SessionStoreError::not_found("session s").display()},
      {AgentDurabilityError::replay(stream::ReplayError::failed("disk full")),
       stream::ReplayError::failed("disk full").display()},
      {AgentDurabilityError::missing_publication_sink("replay", "pub_1"), "publication pub_1 requires missing replay sink"},
      {AgentDurabilityError::hitl(AgentHitlError::no_pending_hitl()), AgentHitlError::no_pending_hitl().display()},
      {AgentDurabilityError::agent(runtime::AgentError::cancelled("stop")), runtime::AgentError::cancelled("stop").display()},
      {AgentDurabilityError::stream(AgentStreamError::interrupted("user")), AgentStreamError::interrupted("user").display()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].first.kind()), i);
    EXPECT_EQ(cases[i].first.display(), cases[i].second);
  }
  // The wrapped texts are their errors' own.
  EXPECT_EQ(cases[4].second, "session record not found: session s");
}

TEST(AgentRuntime, CheckpointsLandUnderTheChosenSessionInTheSqliteFile) {
  const storage::testing::ScratchDir scratch;
  const auto path = scratch.file("sessions.db");
  auto opened = storage::SqliteSessionStore::open(path);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto store = std::make_shared<storage::SqliteSessionStore>(std::move(*opened));
  auto runtime = AgentRuntimeBuilder(text_agent({"done"})).session_store(store).durable_session_id("session_disk").build();

  const auto result = async::block_on(runtime.session().run("hello"));
  ASSERT_TRUE(result.has_value()) << result.error().display();

  const auto rows = storage::testing::sqlite3_tool(
      path, "SELECT session_id, run_id, COUNT(*) > 0 FROM checkpoint_records GROUP BY session_id, run_id;");
  EXPECT_EQ(rows, "session_disk|" + result->state.run_id.str() + "|1\n");
}

}  // namespace
}  // namespace quorvantis::agent::durable
