#include "quorvantis/agent/durable/run_liveness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/agent/durable/runtime_testing.hpp"
#include "quorvantis/async/runtime.hpp"
#include "quorvantis/async/task.hpp"
#include "quorvantis/async/timer_source.hpp"
#include "quorvantis/tools/fake_tool_testing.hpp"

namespace quorvantis::agent::durable {
namespace {

using namespace std::chrono_literals;
using runtime::test_support::ScriptedAttempt;

// A tool that blocks the worker it runs on until released, as a plain callable that blocks does.
struct BlockingTool {
  std::shared_ptr<tools::test_support::FakeTool> tool = tools::test_support::fake_tool("slow");
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<bool>> entered = std::make_shared<std::atomic<bool>>(false);

  BlockingTool() {
    tool->handler_ = [released = release->get_future().share(), entered = entered](
                         tools::ToolContext, base::Json) -> boost::asio::awaitable<tools::ToolOutcome> {
      entered->store(true);
      released.wait();
      co_return tools::ToolResult(base::Json("ok"));
    };
  }
};

// Holds every worker of the shared runtime until released: a job on each that blocks its thread,
// as plain callables that block do. The job on the worker a blocked run holds starts once the run
// lets go of it.
struct HeldWorkers {
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  std::shared_ptr<std::atomic<int>> entered = std::make_shared<std::atomic<int>>(0);

  HeldWorkers() {
    auto released = release->get_future().share();
    for (std::size_t i = 0; i < async::kRuntimeWorkerThreads; ++i) {
      boost::asio::post(async::shared_runtime().worker_executor(i), [released, entered = entered] {
        entered->fetch_add(1);
        released.wait();
      });
    }
  }
  ~HeldWorkers() { release->set_value(); }
};

// A run whose tool holds its worker for two leases' length of the store's time stays its owner's
// throughout, with the other workers free or held as well: renewed every period from the renewal
// thread, so that another process opening the file finds nothing to end, and recorded completed in
// the end. Once recorded, it is renewed no more.
TEST(RunLiveness, ARunBlockedForLongerThanALeaseStaysItsOwnersUntilItIsRecorded) {
  for (const bool every_worker_held : {false, true}) {
    SCOPED_TRACE(every_worker_held ? "every worker held" : "the run's worker held");
    auto clock = std::make_shared<base::ManualClock>(storage::testing::at(1000));
    auto timers = std::make_shared<async::ManualTimerSource>(clock);
    testing::DurableFixture f(clock);
    BlockingTool slow;
    auto runtime = f.runtime(
        AgentBuilder(std::make_shared<runtime::test_support::ScriptedStreamModel>(std::vector<ScriptedAttempt>{
                         ScriptedAttempt::respond(
                             runtime::test_support::calling({tools::test_support::call_of("c1", "slow")})),
                         ScriptedAttempt::text("done")}))
            .tool(slow.tool));
    runtime.set_durable_timing(AdmissionHeartbeatOptions{.timers = timers, .clock = clock});
    const auto renewals = [&] {
      const auto operations = f.store->operations();
      return std::ranges::count(operations, std::string("renew_unowned_run"));
    };

    auto running = async::spawn(runtime.run("go"));
    ASSERT_TRUE(test_support::eventually([&] { return slow.entered->load(); }));
    std::optional<HeldWorkers> held;
    if (every_worker_held) {
      held.emplace();
      const auto others = static_cast<int>(async::kRuntimeWorkerThreads) - 1;
      ASSERT_TRUE(test_support::eventually([&] { return held->entered->load() == others; }));
    }
    for (std::int64_t period = 1; period <= 6; ++period) {
      timers->advance(10s);
      ASSERT_TRUE(test_support::eventually([&] { return renewals() == period; })) << "period " << period;
    }
    // The other process's pass needs a worker of this one's.
    held.reset();
    auto other = f.open_store();
    const auto ended = async::block_on(other.reclaim_unowned_runs());
    ASSERT_TRUE(ended.has_value()) << ended.error().display();
    EXPECT_TRUE(ended->empty());

    slow.release->set_value();
    auto joined = async::block_on(running.join());
    ASSERT_TRUE(joined.has_value()) << joined.error().display();
    ASSERT_TRUE(joined->has_value()) << joined->error().display();
    const auto runs = async::block_on(other.list_runs(core::SessionId(std::string(testing::kDurableSession))));
    ASSERT_TRUE(runs.has_value()) << runs.error().display();
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ(runs->front().status, session::DurableRunStatus::completed);
    EXPECT_TRUE(test_support::eventually([&] { return timers->live_timers() == 0; })) << "still renewed";
    timers->advance(10s);
    EXPECT_EQ(renewals(), 6);
  }
}

}  // namespace
}  // namespace quorvantis::agent::durable
