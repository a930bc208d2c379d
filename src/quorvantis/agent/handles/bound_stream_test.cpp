#include "quorvantis/agent/handles/bound_stream.hpp"

#include <gtest/gtest.h>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/durable/runtime_testing.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::agent {
namespace {

using namespace test_support;

const AgentStreamOptions kOptions{8, AgentStreamDropPolicy::backpressure};

LeasedSession leased(runtime::Agent agent) { return LeasedSession::of(AgentSession(std::move(agent))); }

bool session_free(const LeasedSession& session) {
  return !session.leases->busy() && session.session->try_lock().has_value();
}

// A session whose run holds at its model request, the prompt taken, until the gate opens, and its
// stream holding the lease.
struct GatedSession {
  std::shared_ptr<GateObserver> gate = std::make_shared<GateObserver>("model_request");
  LeasedSession session = leased(scripted_agent({ScriptedAttempt::text("done")}).with_stream_observer(gate));
  std::shared_ptr<BoundStream> stream = start();

  std::shared_ptr<BoundStream> start() {
    auto started = start_leased_session_stream(session.session, session.take_stream_lease(), "hello", {}, kOptions);
    if (!started) throw std::runtime_error("session busy");
    return BoundStream::of_session(std::move(*started));
  }
  // The messages of the session's history, as the finish wrote it back.
  std::size_t history_size() const { return (*session.session->try_lock())->context().message_history.size(); }
};

std::shared_ptr<BoundStream> unbound(std::vector<ScriptedAttempt> script) {
  auto handle = start_scripted(scripted_agent(std::move(script)), kOptions.buffer_size, kOptions.drop_policy);
  return BoundStream::of_session(SessionStream(std::move(handle), nullptr, nullptr));
}

std::vector<stream::AgentStreamRecord> receive_all_bound(const BoundStream& stream) {
  std::vector<stream::AgentStreamRecord> received;
  while (auto record = async::block_on(stream.recv())) received.push_back(std::move(*record));
  return received;
}

// The status once a finish has taken the handle out of the slot.
bool handle_taken(const BoundStream& stream) {
  auto status = stream.status();
  return status && status->receiver_closed && status->options == kOptions;
}

AgentStreamStatusSnapshot closed_status(bool cancel_requested, std::optional<AgentStreamCurrentErrorSnapshot> error) {
  AgentStreamStatusSnapshot closed;
  closed.live_state = AgentStreamLiveState::closed;
  closed.is_terminal = true;
  closed.current_error = std::move(error);
  closed.cancel_requested = cancel_requested;
  closed.receiver_closed = true;
  closed.options = kOptions;
  closed.buffer_size = kOptions.buffer_size;
  closed.drop_policy = kOptions.drop_policy;
  return closed;
}

TEST(BoundStream, ReceivedToTheEndThenJoinedHoldsEveryRecordAndEndsForReceivers) {
  auto stream = unbound({ScriptedAttempt::text("done")});
  const auto received = receive_all_bound(*stream);
  ASSERT_FALSE(received.empty());
  EXPECT_FALSE(async::block_on(stream->recv())) << "the end stays the end";
  EXPECT_TRUE(stream->answers_now());
  EXPECT_EQ(stream->try_recv().error(), RecvNow::ended);
  EXPECT_EQ(stream->resume_target().error(), BoundStreamRefusal::not_resumable);

  auto joined = async::block_on(BoundStream::finish(stream));
  ASSERT_TRUE(joined.has_value()) << joined.error().display();
  EXPECT_EQ(joined->result.output, "done");
  EXPECT_EQ(joined->records.size(), received.size());
  EXPECT_EQ(stream->status(), closed_status(false, std::nullopt));
  EXPECT_FALSE(async::block_on(stream->recv())) << "nothing to receive once the handle is gone";

  const auto again = async::block_on(BoundStream::finish(stream));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), BoundStreamError::Kind::already_completed);
  EXPECT_EQ(again.error().display(), kStreamAlreadyCompleted);
  EXPECT_FALSE(async::block_on(stream->recoverable_state()).message_history.empty())
      << "the live state outlives the handle";
}

TEST(BoundStream, SessionBoundFinishWritesTheRunBackThenGivesTheLeaseBack) {
  GatedSession s;
  ASSERT_TRUE(eventually([&] { return s.gate->reached.is_set(); }));
  EXPECT_FALSE(s.session.take_lease()) << "the stream holds the lease";
  auto target = s.stream->resume_target();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->session, s.session.session);
  EXPECT_EQ(target->leases, s.session.leases);

  s.gate->open.set();
  auto finished = async::block_on(BoundStream::finish(s.stream));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_TRUE(session_free(s.session));
  EXPECT_EQ((*s.session.session->try_lock())->last_run_state(), finished->result.state);

  // A second finish finds the slot empty and leaves the lease a later operation took alone.
  auto later = s.session.take_lease();
  ASSERT_TRUE(later);
  EXPECT_EQ(async::block_on(BoundStream::finish(s.stream)).error().kind(), BoundStreamError::Kind::already_completed);
  EXPECT_TRUE(s.session.leases->busy());
}

TEST(BoundStream, RuntimeBoundFinishIsRecordedByTheRuntime) {
  durable::testing::DurableFixture f;
  auto runtime = f.scripted_runtime({ScriptedAttempt::text("streamed")});
  auto started = runtime.stream("go", kOptions);
  ASSERT_TRUE(started.has_value());
  auto stream = BoundStream::of_runtime(std::move(started->handle), std::move(started->finish));
  EXPECT_EQ(stream->resume_target().error(), BoundStreamRefusal::not_resumable);
  auto finished = async::block_on(BoundStream::finish(stream));
  ASSERT_TRUE(finished.has_value()) << finished.error().display();
  EXPECT_EQ(runtime.session().context().message_history.size(), 2u);
  EXPECT_EQ(f.sql("SELECT json_extract(record, '$.payload.status') FROM run_records"), "completed\n");
}

TEST(BoundStream, AWaitingReceiveMakesStatusAndCloseReceiverBusy) {
  GatedSession s;
  ASSERT_TRUE(eventually([&] { return s.gate->reached.is_set(); }));
  while (s.stream->try_recv()) {
  }
  EXPECT_EQ(s.stream->try_recv().error(), RecvNow::must_wait);
  auto waiting = async::spawn(async::shared_runtime().executor(), s.stream->recv());
  ASSERT_TRUE(eventually([&] { return !s.stream->status().has_value(); }));
  EXPECT_EQ(s.stream->status().error(), BoundStreamRefusal::busy);
  EXPECT_EQ(s.stream->close_receiver().error(), BoundStreamRefusal::busy);
  EXPECT_FALSE(s.stream->answers_now());
  EXPECT_EQ(s.stream->try_recv().error(), RecvNow::must_wait);

  s.gate->open.set();
  auto record = async::block_on(waiting.join());
  ASSERT_TRUE(record.has_value() && record->has_value());
  ASSERT_TRUE(s.stream->close_receiver().has_value());
  EXPECT_TRUE(s.stream->status()->receiver_closed);
  ASSERT_TRUE(async::block_on(BoundStream::finish(s.stream)).has_value());
  EXPECT_TRUE(s.stream->close_receiver().has_value()) << "after the finish it changes nothing";
}

TEST(BoundStream, DetachedFinishesInTheBackgroundAndIsNotInterruptedWhenDropped) {
  GatedSession s;
  ASSERT_TRUE(eventually([&] { return s.gate->reached.is_set(); }));
  const auto controller = s.stream->controller();
  BoundStream::detach(s.stream, async::shared_runtime().executor());
  EXPECT_TRUE(s.stream->answers_now());
  EXPECT_EQ(s.stream->try_recv().error(), RecvNow::ended);
  ASSERT_TRUE(s.stream->finish_refusal().has_value());
  EXPECT_EQ(async::block_on(BoundStream::finish(s.stream)).error().kind(), BoundStreamError::Kind::already_completed);
  ASSERT_TRUE(eventually([&] { return handle_taken(*s.stream); }));
  EXPECT_EQ(s.stream->status()->live_state, AgentStreamLiveState::active) << "the detached run still goes on";

  s.stream.reset();
  EXPECT_FALSE(controller.cancel_requested());
  EXPECT_TRUE(s.session.leases->busy()) << "the background finish holds the lease";
  s.gate->open.set();
  ASSERT_TRUE(eventually([&] { return session_free(s.session); }));
  ASSERT_TRUE((*s.session.session->try_lock())->last_run_state().has_value());
  EXPECT_EQ(s.history_size(), 2u);
}

TEST(BoundStream, DroppedUnfinishedInterruptsTheRunAndGivesTheLeaseBack) {
  GatedSession s;
  ASSERT_TRUE(eventually([&] { return s.gate->reached.is_set(); }));
  const auto controller = s.stream->controller();
  s.stream.reset();
  EXPECT_TRUE(controller.cancel_requested());
  EXPECT_FALSE(s.session.leases->busy());
  EXPECT_FALSE(s.session.leases->active_control().has_value());
  s.gate->open.set();
}

// The caller of a finish gives it up once the finish took the handle: the run is interrupted, and
// the finish still ends it, writes it back and only then gives the lease back.
TEST(BoundStream, AFinishGivenUpInterruptsTheRunAndStillWritesItBack) {
  GatedSession s;
  ASSERT_TRUE(eventually([&] { return s.gate->reached.is_set(); }));
  auto finishing = async::spawn(async::shared_runtime().executor(), BoundStream::finish(s.stream));
  ASSERT_TRUE(eventually([&] { return handle_taken(*s.stream); }));
  finishing.abort();
  EXPECT_FALSE(async::block_on(finishing.join()).has_value());
  EXPECT_TRUE(s.stream->controller().cancel_requested());
  EXPECT_TRUE(s.session.leases->busy()) << "the run has not ended yet";

  s.gate->open.set();
  ASSERT_TRUE(eventually([&] { return session_free(s.session); }));
  EXPECT_EQ(s.history_size(), 1u) << "the interrupted turn's prompt was written back";
  EXPECT_EQ(s.stream->status(),
            closed_status(true, AgentStreamCurrentErrorSnapshot{AgentStreamCurrentErrorKind::interrupted,
                                                                "stream interrupted"}));
}

}  // namespace
}  // namespace quorvantis::agent
