#include "quorvantis/agent/durable/agent_runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/durable/runtime_testing.hpp"
#include "quorvantis/agent/durable/ensure_session.hpp"
#include "quorvantis/async/timer_source.hpp"
#include "quorvantis/storage/sqlite/column_time.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::durable::hitl_resume_test {
namespace {

using namespace std::chrono_literals;
using runtime::test_support::ScriptedAttempt;
using testing::DurableFixture;
using testing::kDurableSession;
using Strings = std::vector<std::string>;

const std::string kSession(kDurableSession);
const auto kBusy = session::SessionStoreError::temporarily_unavailable("database is locked");

// The scripted model, with the n-th model request of all its sessions held until the test opens it.
class HeldModel final : public model::ModelAdapter {
 public:
  struct Gate {
    std::atomic<std::size_t> requests{0};
    std::size_t held = 0;
    async::Event arrived;
    async::Event open;
  };

  HeldModel(std::vector<ScriptedAttempt> attempts, std::size_t held)
      : inner_(std::make_shared<runtime::test_support::ScriptedStreamModel>(std::move(attempts))),
        gate_(std::make_shared<Gate>()) {
    gate_->held = held;
  }

  const std::shared_ptr<Gate>& gate() const { return gate_; }

  std::string model_name() const override { return inner_->model_name(); }
  std::optional<std::string> provider_name() const override { return inner_->provider_name(); }
  model::ModelProfile profile() const override { return inner_->profile(); }
  std::optional<model::ModelSettings> default_settings() const override { return inner_->default_settings(); }
  std::unique_ptr<model::ModelRunSession> start_run_session() const override {
    return std::make_unique<Session>(inner_->start_run_session(), gate_);
  }
  model::ModelTask<model::ModelResponse> request(model::ModelCall call) const override {
    return inner_->request(std::move(call));
  }
  model::ModelTask<model::ModelEvents> request_stream(model::ModelCall call) const override {
    return inner_->request_stream(std::move(call));
  }
  model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall call) const override {
    return inner_->request_stream_incremental(std::move(call));
  }

 private:
  class Session final : public model::ModelRunSession {
   public:
    Session(std::unique_ptr<model::ModelRunSession> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate)) {}
    model::ModelTask<model::ModelResponseEventStream> request_stream_incremental(model::ModelCall call) override {
      if (++gate_->requests == gate_->held) {
        gate_->arrived.set();
        co_await gate_->open.wait();
      }
      auto pending = inner_->request_stream_incremental(std::move(call));
      co_return co_await std::move(pending);
    }
    boost::asio::awaitable<void> close() override { return inner_->close(); }

   private:
    std::unique_ptr<model::ModelRunSession> inner_;
    std::shared_ptr<Gate> gate_;
  };

  std::shared_ptr<runtime::test_support::ScriptedStreamModel> inner_;
  std::shared_ptr<Gate> gate_;
};

// A durable runtime whose agent's first run stops waiting for approval of its "write" call; the
// continuation then answers with the next attempt. The store, the heartbeat and the resume share
// one manual clock, and the runtime's waits run on manual timers.
struct ResumeWorld {
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>(base::system_clock()->now());
  std::shared_ptr<async::ManualTimerSource> timers = std::make_shared<async::ManualTimerSource>();
  DurableFixture f{clock};
  std::shared_ptr<HeldModel> model;
  std::shared_ptr<tools::test_support::FakeTool> write = tools::test_support::fake_tool("write");
  std::optional<AgentRuntime> runtime;
  std::string waiting_run;
  // The waiting call as the run wrapped its id.
  std::string call_id;

  explicit ResumeWorld(ScriptedAttempt continuation = ScriptedAttempt::text("resumed answer"), std::size_t held = 0) {
    model = std::make_shared<HeldModel>(
        std::vector<ScriptedAttempt>{ScriptedAttempt::respond(runtime::test_support::calling(
                                         {tools::test_support::call_of("call_w", "write")})),
                                     std::move(continuation)},
        held);
    runtime.emplace(f.runtime(AgentBuilder(model).tool(write).approval_required_tool("write").value()));
    runtime->set_durable_timing(AdmissionHeartbeatOptions{.executor = {}, .timers = timers, .clock = clock});
    EXPECT_TRUE(async::block_on(ensure_durable_session(*runtime)).has_value());
    auto started = spawn_live_run(runtime->session().agent(), runtime->session().context(),
                                  runtime::AgentInput::text("write it"));
    auto done = async::block_on(
        testing::complete_durable_stream(*runtime, std::move(started), runtime::AgentInput::text("write it")));
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(done->result.state.status, core::RunLifecycle::waiting);
    waiting_run = done->result.state.run_id.str();
    call_id = done->result.state.pending_approval_tool_returns.at(0).tool_call_id;
    f.clear_logs();
  }

  AgentHitlResults approve() const { return AgentHitlResults{{{call_id, test_support::approve()}}, {}}; }

  std::expected<AgentStreamResult, AgentDurabilityError> resume() { return resume(approve()); }
  std::expected<AgentStreamResult, AgentDurabilityError> resume(AgentHitlResults results) {
    return async::block_on(runtime->resume_after_hitl_by_id(kSession, waiting_run, std::move(results)));
  }
  // The operations other than the heartbeat's renewals and the run's checkpoints, in order.
  Strings operations() const {
    Strings kept;
    for (auto& op : f.store->operations())
      if (op != "heartbeat_run_admission" && !op.starts_with("commit_checkpoint")) kept.push_back(op);
    return kept;
  }
  session::RunRecord stored_run(const std::string& run) {
    return async::block_on(f.sqlite.load_run(core::SessionId(kSession), core::RunId(run))).value();
  }
  // The claim id the resume offered, as its release or effect start logged it.
  std::string logged_claim_id(const std::string& operation) const {
    for (const auto& call : f.store->calls()) {
      if (!call.starts_with(operation + "(")) continue;
      const auto last = call.rfind(", ");
      return call.substr(last + 2, call.size() - last - 3);
    }
    return "";
  }
};

TEST(ResumeAfterHitlById, ASuccessfulResumeClosesTheWaitingRunUnderARenewedLease) {
  ResumeWorld w(ScriptedAttempt::text("resumed answer"), 2);
  auto resumed = std::async(std::launch::async, [&] { return w.resume(); });
  ASSERT_TRUE(test_support::eventually([&] {
    return w.model->gate()->arrived.is_set() || resumed.wait_for(0s) == std::future_status::ready;
  }));
  ASSERT_TRUE(w.model->gate()->arrived.is_set()) << resumed.get().error().display();

  const auto expiry = [&] {
    return w.f.sql("SELECT lease_expires_at FROM run_admissions");
  };
  const auto expected_expiry = [&] { return storage::format_column_time(w.clock->now() + 30s) + "\n"; };
  ASSERT_TRUE(test_support::eventually([&] { return expiry() == expected_expiry(); }));
  for (int tick = 1; tick <= 2; ++tick) {
    w.clock->advance(10s);
    w.timers->advance(10s);
    ASSERT_TRUE(test_support::eventually([&] { return expiry() == expected_expiry(); })) << tick;
  }
  w.model->gate()->open.set();
  auto result = resumed.get();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(result->result.output, "resumed answer");
  const auto continuation = result->result.state.run_id.str();
  ASSERT_NE(continuation, w.waiting_run);

  auto renewals = 0;
  for (const auto& op : w.f.store->operations()) renewals += op == "heartbeat_run_admission";
  EXPECT_EQ(renewals, 3);
  EXPECT_EQ(w.operations(),
            (Strings{"resume_snapshot", "reconcile_expired_run_admissions", "claim_hitl_resume", "acquire_run_admission", "start_hitl_resume_effect",
                     "load_run", "load_checkpoints", "commit_run_evidence_fenced", "pending_stream_publications",
                     "acknowledge_stream_publication", "acknowledge_stream_publication", "load_run",
                     "finalize_run_admission"}));

  const auto waiting = w.stored_run(w.waiting_run);
  EXPECT_EQ(waiting.status, session::DurableRunStatus::completed);
  EXPECT_EQ(waiting.output_preview, std::optional<std::string>("resumed in " + continuation));
  const auto continued = w.stored_run(continuation);
  EXPECT_EQ(continued.status, session::DurableRunStatus::completed);
  EXPECT_EQ(continued.restore_from_run_id, std::optional(core::RunId(w.waiting_run)));
  EXPECT_EQ(w.f.sql("SELECT COUNT(*) FROM hitl_resume_claims"), "0\n");
  EXPECT_EQ(w.f.sql("SELECT COUNT(*) FROM run_admissions"), "0\n");
  EXPECT_FALSE(w.runtime->durability()->recorder.admission.has_value());
  // The runtime's own session carries the continuation on, on the runtime's executor.
  EXPECT_EQ(w.runtime->session().context().message_history.size(), result->result.message_history.size());
  EXPECT_EQ(w.runtime->session().agent().executor, w.runtime->app().agent().executor);
}

TEST(ResumeAfterHitlById, ClaimHostAndAdmissionIdsDiffer) {
  ResumeWorld w;
  w.f.store->fail("acquire_run_admission", 1, kBusy);
  // The admission command is refused; the ids it carried are read from the claim and the lease below.
  ASSERT_FALSE(w.resume().has_value());
  const auto claim = w.logged_claim_id("release_hitl_resume_claim");
  ASSERT_TRUE(claim.starts_with("sdk-hitl-resume-run_")) << claim;
  auto result = w.resume();
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto receipt = w.f.sql("SELECT json_extract(record, '$.payload.lease.host_instance_id') || ' ' || "
                               "json_extract(record, '$.payload.lease.admission_id') FROM run_admission_receipts");
  const auto space = receipt.find(' ');
  const auto host = receipt.substr(0, space);
  const auto admission = receipt.substr(space + 1, receipt.size() - space - 2);
  EXPECT_TRUE(host.starts_with("sdk-agent-run_")) << host;
  EXPECT_TRUE(admission.starts_with("sdk-hitl-admission-run_")) << admission;
  const auto strip = [](const std::string& id) { return id.substr(id.find("run_")); };
  const auto second_claim = w.logged_claim_id("start_hitl_resume_effect");
  EXPECT_NE(strip(second_claim), strip(host));
  EXPECT_NE(strip(host), strip(admission));
  EXPECT_NE(strip(second_claim), strip(admission));
}

TEST(ResumeAfterHitlById, FailuresBeforeTheEffectWriteNothingOrHandTheClaimBack) {
  {
    ResumeWorld w;
    auto mismatch = async::block_on(w.runtime->resume_after_hitl_by_id("session_other", w.waiting_run, w.approve()));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().display(), "durable runtime is bound to session " + kSession + ", not session_other");
    EXPECT_TRUE(w.f.store->calls().empty());

    auto refused = w.resume(AgentHitlResults{{{"call_other", test_support::approve()}}, {}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), AgentDurabilityError::Kind::Hitl);
    EXPECT_EQ(refused.error().display(), "unknown approval tool call id: call_other");
    EXPECT_EQ(w.operations(), Strings{"resume_snapshot"});

    w.f.clear_logs();
    w.runtime->durability()->recorder.admission = session::RunAdmissionLease{};
    auto reused = w.resume();
    w.runtime->durability()->recorder.admission.reset();
    ASSERT_FALSE(reused.has_value());
    EXPECT_EQ(reused.error().display(),
              "invalid durable continuation evidence: resume_after_hitl_by_id cannot reuse an existing admission; "
              "use inject_prepared_hitl_results for host-managed continuations");
    EXPECT_EQ(w.operations(), Strings{"resume_snapshot"});

    w.f.clear_logs();
    w.f.store->fail("acquire_run_admission", 1, kBusy);
    auto unadmitted = w.resume();
    ASSERT_FALSE(unadmitted.has_value());
    EXPECT_EQ(unadmitted.error().display(), kBusy.display());
    EXPECT_EQ(w.operations(),
              (Strings{"resume_snapshot", "reconcile_expired_run_admissions", "claim_hitl_resume", "acquire_run_admission", "release_hitl_resume_claim"}));
    EXPECT_EQ(w.f.sql("SELECT COUNT(*) FROM hitl_resume_claims"), "0\n");
  }
  {
    // A waiting run recorded without any checkpoint.
    DurableFixture f;
    auto runtime = f.scripted_runtime({});
    ASSERT_TRUE(async::block_on(ensure_durable_session(runtime)).has_value());
    runtime.session().context().run_id = core::RunId("run_bare");
    AgentStreamResult bare;
    bare.result.state.run_id = core::RunId("run_bare");
    bare.result.state.status = core::RunLifecycle::waiting;
    bare.result.state.conversation_id = runtime.session().context().conversation_id;
    ASSERT_TRUE(
        async::block_on(testing::persist_stream_result(runtime, runtime::AgentInput::text("x"), bare)).has_value());
    auto missing = async::block_on(
        runtime.resume_after_hitl_by_id(kSession, "run_bare", AgentHitlResults{{{"call_x", test_support::approve()}}, {}}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().display(), "resume snapshot for " + kSession + ":run_bare has no checkpoint state");
  }
}

TEST(ResumeAfterHitlById, EffectStartFailures) {
  enum class Abort { fails, not_begun, may_have_begun };
  for (const auto abort : {Abort::fails, Abort::not_begun, Abort::may_have_begun}) {
    SCOPED_TRACE(static_cast<int>(abort));
    ResumeWorld w;
    w.f.store->fail("start_hitl_resume_effect", 1, kBusy);
    std::optional<async::Event> arrived;
    if (abort == Abort::fails) w.f.store->fail("abort_admitted_hitl_resume", 1, kBusy);
    if (abort == Abort::may_have_begun) arrived = w.f.store->hold("start_hitl_resume_effect", 1);
    auto resumed = std::async(std::launch::async, [&] { return w.resume(); });
    if (arrived) {
      // The store moved the claim into its effect phase although the caller hears a failure.
      async::block_on(arrived->wait());
      const auto claim = w.logged_claim_id("start_hitl_resume_effect");
      auto lease = async::block_on(w.f.sqlite.load_run_admission(
          session::ManagedSessionTarget{session::SessionRecord{}.namespace_id, kSession}));
      ASSERT_TRUE(lease.has_value() && lease->has_value());
      ASSERT_TRUE(async::block_on(w.f.sqlite.start_hitl_resume_effect(**lease, core::RunId(w.waiting_run), claim))
                      .has_value());
      w.f.store->release("start_hitl_resume_effect", 1);
    }
    auto result = resumed.get();
    ASSERT_FALSE(result.has_value());
    const auto ops = w.operations();
    const auto finalized = std::ranges::count(ops, std::string("finalize_run_admission"));
    switch (abort) {
      case Abort::fails:
        EXPECT_EQ(result.error().display(), "invalid durable continuation evidence: " + kBusy.display() +
                                                "; unable to determine SDK HITL effect phase: " + kBusy.display());
        EXPECT_EQ(finalized, 0);
        break;
      case Abort::not_begun:
        EXPECT_EQ(result.error().display(), kBusy.display());
        EXPECT_EQ(finalized, 1);
        EXPECT_EQ(std::ranges::count(ops, std::string("commit_run_evidence_fenced")), 0);
        break;
      case Abort::may_have_begun: {
        EXPECT_EQ(result.error().display(), kBusy.display());
        EXPECT_EQ(finalized, 1);
        const auto waiting = w.stored_run(w.waiting_run);
        EXPECT_EQ(waiting.status, session::DurableRunStatus::failed);
        ASSERT_TRUE(waiting.terminal_error.has_value());
        EXPECT_EQ(waiting.terminal_error->code, "continuation_injection_failed");
        EXPECT_EQ(waiting.terminal_error->message, "continuation injection failed");
        EXPECT_FALSE(w.runtime->durability()->recorder.admission.has_value());
        break;
      }
    }
  }
}

TEST(ResumeAfterHitlById, ALostLeaseStopsBeforeTheRun) {
  ResumeWorld w;
  w.f.store->fail("heartbeat_run_admission", 1, kBusy);
  auto arrived = w.f.store->hold("start_hitl_resume_effect", 1);
  auto resumed = std::async(std::launch::async, [&] { return w.resume(); });
  async::block_on(arrived.wait());
  ASSERT_TRUE(test_support::eventually([&] {
    return std::ranges::count(w.f.store->operations(), std::string("heartbeat_run_admission")) == 1;
  }));
  std::this_thread::sleep_for(50ms);
  w.f.store->release("start_hitl_resume_effect", 1);
  auto result = resumed.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "invalid durable continuation evidence: SDK HITL continuation admission lease was lost");
  EXPECT_EQ(w.operations(),
            (Strings{"resume_snapshot", "reconcile_expired_run_admissions", "claim_hitl_resume", "acquire_run_admission", "start_hitl_resume_effect"}));
  EXPECT_EQ(w.model->gate()->requests.load(), 1u);
}

TEST(ResumeAfterHitlById, ContinuationOutcomesCloseTheWaitingRun) {
  struct Case {
    std::string name;
    ScriptedAttempt continuation;
    std::string failing;
    std::string error;
    session::DurableRunStatus waiting_status;
    std::optional<std::string> waiting_code;
    bool finalized;
  };
  const auto parse_error = runtime::AgentError::model(model::ModelError::response_parsing("bad frame"));
  const std::vector<Case> cases = {
      {"failed continuation", ScriptedAttempt{model::ModelError::response_parsing("bad frame"), {}}, "",
       parse_error.display(), session::DurableRunStatus::failed, "continuation_failed", true},
      {"interrupted continuation", ScriptedAttempt{model::ModelError::cancelled("stop"), {}}, "",
       "", session::DurableRunStatus::cancelled, std::nullopt, true},
      {"result recording fails", ScriptedAttempt::text("fine"), "commit_run_evidence_fenced",
       "executor failed: " + kBusy.display(), session::DurableRunStatus::waiting, std::nullopt, false},
      {"failure recording fails", ScriptedAttempt{model::ModelError::response_parsing("bad frame"), {}},
       "commit_run_evidence_fenced", kBusy.display(), session::DurableRunStatus::waiting, std::nullopt, false},
      {"finalization fails", ScriptedAttempt::text("fine"), "finalize_run_admission", kBusy.display(),
       session::DurableRunStatus::completed, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumeWorld w(c.continuation);
    if (!c.failing.empty()) w.f.store->fail(c.failing, 1, kBusy);
    auto result = w.resume();
    ASSERT_FALSE(result.has_value());
    if (c.name != "interrupted continuation") EXPECT_EQ(result.error().display(), c.error);
    else EXPECT_EQ(result.error().kind(), AgentDurabilityError::Kind::Stream);
    const auto waiting = w.stored_run(w.waiting_run);
    EXPECT_EQ(waiting.status, c.waiting_status);
    if (c.waiting_code) {
      ASSERT_TRUE(waiting.terminal_error.has_value());
      EXPECT_EQ(waiting.terminal_error->code, *c.waiting_code);
      EXPECT_EQ(waiting.terminal_error->message, parse_error.public_message());
    } else if (c.waiting_status == session::DurableRunStatus::cancelled) {
      EXPECT_FALSE(waiting.terminal_error.has_value());
    }
    EXPECT_EQ(std::ranges::count(w.operations(), std::string("finalize_run_admission")), c.finalized ? 1 : 0);
    // Whatever failed, the runtime gives the lease up.
    EXPECT_FALSE(w.runtime->durability()->recorder.admission.has_value());
  }
}

TEST(ResumeAfterHitlById, AFailedRecordingLeavesTheRuntimeUsable) {
  ResumeWorld w(ScriptedAttempt::text("fine"));
  w.f.store->fail("commit_run_evidence_fenced", 1, kBusy);
  auto result = w.resume();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "executor failed: " + kBusy.display());
  EXPECT_FALSE(w.runtime->durability()->recorder.admission.has_value());
  EXPECT_EQ(w.runtime->session().agent().executor, w.runtime->app().agent().executor);

  w.f.clear_logs();
  auto next = spawn_live_run(w.runtime->session().agent(), w.runtime->session().context(),
                             runtime::AgentInput::text("again"));
  (void)async::block_on(
      testing::complete_durable_stream(*w.runtime, std::move(next), runtime::AgentInput::text("again")));
  const auto ops = w.f.store->operations();
  EXPECT_GT(std::ranges::count(ops, std::string("commit_checkpoint")), 0);
  EXPECT_EQ(std::ranges::count(ops, std::string("commit_checkpoint_fenced")), 0);
  EXPECT_EQ(std::ranges::count(ops, std::string("commit_run_evidence")), 1);
  EXPECT_EQ(std::ranges::count(ops, std::string("commit_run_evidence_fenced")), 0);
}

}  // namespace
}  // namespace quorvantis::agent::durable::hitl_resume_test
