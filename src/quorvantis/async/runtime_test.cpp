#include "quorvantis/async/runtime.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/block_on.hpp"
#include "quorvantis/async/fork_testing.hpp"
#include "quorvantis/async/task.hpp"

namespace quorvantis::async {
namespace {

std::string current_thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST(Runtime, BuiltOnceAndReused) {
  std::vector<std::thread> threads;
  std::vector<Runtime*> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &shared_runtime(); });
  }
  for (auto& thread : threads) thread.join();
  for (Runtime* runtime : seen) EXPECT_EQ(runtime, seen.front());
}

TEST(Runtime, WorkersAreNamed) {
  auto name = block_on([]() -> boost::asio::awaitable<std::string> { co_return current_thread_name(); }());
  EXPECT_EQ(name, "quorvantis-py");
}

// A task's steps and the tasks it spawns keep to its worker; work started from outside the workers
// is spread over all of them.
TEST(Runtime, SpawnedTasksKeepToTheirWorkerAndOutsideWorkIsSpread) {
  auto threads = block_on([]() -> boost::asio::awaitable<std::vector<std::thread::id>> {
    std::vector<std::thread::id> seen{std::this_thread::get_id()};
    for (int i = 0; i < 8; ++i) {
      auto handle = spawn([]() -> boost::asio::awaitable<std::thread::id> {
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        co_return std::this_thread::get_id();
      }());
      auto joined = co_await handle.join();
      seen.push_back(joined.value());
    }
    co_return seen;
  }());
  EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);

  std::set<std::thread::id> starts;
  for (std::size_t i = 0; i < 4 * kRuntimeWorkerThreads; ++i) {
    starts.insert(block_on([]() -> boost::asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); }()));
  }
  EXPECT_EQ(starts.size(), kRuntimeWorkerThreads);
}

TEST(RuntimeError, DisplayTexts) {
  EXPECT_EQ(RuntimeError::start_failed("Resource temporarily unavailable").display(),
            "failed to start runtime: Resource temporarily unavailable");
  EXPECT_EQ(RuntimeError::init_failed().display(), "failed to initialize runtime");
}

TEST(Blocking, RunsOnANamedPoolThreadAndReturns) {
  auto [value, caller, worker, name] =
      block_on([]() -> boost::asio::awaitable<std::tuple<int, std::thread::id, std::thread::id, std::string>> {
        auto caller = std::this_thread::get_id();
        auto [value, worker, name] = co_await blocking::run([] {
          return std::make_tuple(42, std::this_thread::get_id(), current_thread_name());
        });
        co_return std::make_tuple(value, caller, worker, name);
      }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(caller, worker);
  EXPECT_EQ(name, "quorvantis-py");
}

TEST(Blocking, ExceptionReachesTheAwaiter) {
  auto message = block_on([]() -> boost::asio::awaitable<std::string> {
    try {
      co_await blocking::run([] { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& error) {
      co_return error.what();
    }
    co_return "no error";
  }());
  EXPECT_EQ(message, "disk on fire");
}

TEST(Blocking, ACancelledWaitWaitsForTheFunctionThenReportsTheCancellation) {
  // The function reads a local of the cancelled coroutine's frame after the cancellation: the
  // frame must still be there (ASan reports the read otherwise).
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<bool> function_ended{false};
  std::atomic<bool> ended_before_unwinding{false};
  std::atomic<bool> after_run{false};
  std::string read;
  auto task = spawn([&]() -> boost::asio::awaitable<void> {
    struct CheckOnUnwind {
      std::atomic<bool>& ended;
      std::atomic<bool>& seen;
      ~CheckOnUnwind() { seen = ended.load(); }
    } check{function_ended, ended_before_unwinding};
    std::string local = "still here";
    co_await blocking::run([&] {
      entered = true;
      while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      read = local;
      function_ended = true;
    });
    after_run = true;
  });
  while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  task.abort();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(task.is_finished());  // still waiting for the function
  release = true;
  auto outcome = block_on(task.join());
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().is_cancelled());
  EXPECT_EQ(read, "still here");
  EXPECT_TRUE(ended_before_unwinding);
  EXPECT_FALSE(after_run);
}

TEST(Blocking, ManyLongJobsDoNotStarveEachOther) {
  // More simultaneous blocking jobs than worker threads: the pool grows instead of queueing them
  // behind each other, so all of them meet at the barrier.
  constexpr int kJobs = 12;
  std::atomic<int> arrived{0};
  std::vector<std::future<bool>> futures;
  for (int i = 0; i < kJobs; ++i) {
    futures.push_back(boost::asio::co_spawn(shared_runtime().executor(), blocking::run([&] {
                                              ++arrived;
                                              auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                                              while (arrived.load() < kJobs && std::chrono::steady_clock::now() < deadline) {
                                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                                              }
                                              return arrived.load() == kJobs;
                                            }),
                                            boost::asio::use_future));
  }
  bool all_met = true;
  for (auto& future : futures) all_met = future.get() && all_met;
  EXPECT_TRUE(all_met);
}

TEST(BlockingPool, IdleOnceEveryJobHandedOverHasEnded) {
  BlockingPool& pool = shared_runtime().blocking();
  const auto settle = [&pool] {
    for (int i = 0; i < 2000 && !pool.idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  settle();  // earlier tests' jobs may still be letting go of what they held
  ASSERT_TRUE(pool.idle());
  std::atomic<bool> release{false};
  bool ended = false;  // read after `idle`, which orders it after the job
  pool.submit([&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ended = true;
  });
  EXPECT_FALSE(pool.idle());
  release.store(true);
  settle();
  EXPECT_TRUE(pool.idle());
  EXPECT_TRUE(ended);
}

TEST(BlockingPool, JobsQueuedOneAfterAnotherRunWhetherAThreadWatchesOrSleeps) {
  // Each job is queued once the one before has ended, so it meets the thread that ran that one
  // watching the queue (a long watch), asleep (no watch), or between the two.
  // Kept like the runtime's own pool, never destroyed: its threads may outlive the test.
  static std::vector<BlockingPool*> pools;
  for (const auto watch : {std::chrono::microseconds(0), std::chrono::microseconds(100), std::chrono::microseconds(300'000)}) {
    auto* pool = pools.emplace_back(new BlockingPool(4, std::chrono::milliseconds(100), watch));
    constexpr int kJobs = 200;
    std::atomic<int> ran{0};
    for (int i = 0; i < kJobs; ++i) {
      std::promise<void> ended;
      auto future = ended.get_future();
      pool->submit([&ran, ended = std::move(ended)]() mutable {
        ++ran;
        ended.set_value();
      });
      future.wait();
    }
    EXPECT_EQ(ran.load(), kJobs) << watch.count();
    EXPECT_LE(pool->thread_count(), 4u);
  }
}

// An offered job runs once: on the pool when a pool thread gets to it first (the join then waits for
// that run to end), else in the join, which never waits for a job still queued. A job given up
// while queued never runs; a job's exception reaches its join.
TEST(Offered, RunByThePoolOrByTheJoinWhicheverComesFirst) {
  // Kept like the runtime's own pool, never destroyed: its thread may outlive the test.
  static auto* pool = new BlockingPool(1, std::chrono::milliseconds(100));
  const auto caller = std::this_thread::get_id();
  std::atomic<int> runs{0};
  const auto wait_for = [](const std::atomic<bool>& flag) {
    while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
    auto offered = blocking::offer(*pool, [&] {
      started = true;
      wait_for(release);
      ++runs;
      return std::this_thread::get_id();
    });
    wait_for(started);
    auto joined = std::async(std::launch::async, [&] { return offered.join(); });
    EXPECT_EQ(joined.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    release = true;
    EXPECT_NE(joined.get(), caller);
    EXPECT_EQ(runs.load(), 1);
  }

  std::atomic<bool> held{false};
  std::atomic<bool> release{false};
  pool->submit([&] {
    held = true;
    wait_for(release);
  });
  wait_for(held);
  const auto job = [&runs] {
    ++runs;
    return std::this_thread::get_id();
  };
  auto offered = blocking::offer(*pool, job);
  EXPECT_EQ(offered.join(), caller);
  EXPECT_EQ(offered.join(), caller);
  { auto given_up = blocking::offer(*pool, job); }
  auto failing = blocking::offer(*pool, []() -> int { throw std::runtime_error("disk on fire"); });
  EXPECT_THROW(failing.join(), std::runtime_error);
  release = true;
  for (int i = 0; i < 2000 && !pool->idle(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(pool->idle());
  EXPECT_EQ(runs.load(), 2);
}

// A child forked while a worker and a pool thread are busy finds neither: it starts a runtime of its
// own on first use, and the parent's goes on.
TEST(Runtime, AForkedChildStartsItsOwnOnFirstUse) {
  if (!kForkedChildrenStartThreads) GTEST_SKIP() << "this build's forked children cannot start threads";
  Runtime& parent = shared_runtime();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy_worker;
  std::promise<void> busy_pool;
  // The pool's job first: its waiter then holds no worker while worker 0 is kept busy.
  std::future<void> pool_job = std::async(std::launch::async, [&, released] {
    // The job takes `released` by reference: built by g++ 12, a copy held by the lambda temporary of
    // this co_await, inside a coroutine lambda, was released once too often (the address sanitizer
    // saw the shared state freed early). The job ends before `pool_job.get()` returns.
    block_on([&]() -> boost::asio::awaitable<void> {
      co_await blocking::run([&] {
        busy_pool.set_value();
        released.wait();
      });
    }());
  });
  busy_pool.get_future().wait();
  boost::asio::post(parent.worker_executor(0), [&, released] {
    busy_worker.set_value();
    released.wait();
  });
  busy_worker.get_future().wait();

  const auto child = passes_in_forked_child([&] {
    Runtime& own = shared_runtime();
    int sum = 0;
    for (std::size_t worker = 0; worker < kRuntimeWorkerThreads * 2; ++worker) {
      sum += block_on([&]() -> boost::asio::awaitable<int> {
        auto task = spawn(own.worker_executor(worker), []() -> boost::asio::awaitable<int> {
          const bool on_worker = on_runtime_worker();
          const int pooled = co_await blocking::run([] { return on_runtime_worker() ? 100 : 1; });
          co_return pooled + (on_worker ? 10 : 0);
        }());
        auto joined = co_await task.join();
        co_return joined ? *joined : -1000;
      }());
    }
    // Each task ran on a worker of the child's own runtime, its blocking job on a pool thread.
    return &own != &parent && sum == static_cast<int>(kRuntimeWorkerThreads * 2 * 11);
  });
  release.set_value();
  pool_job.get();
  EXPECT_TRUE(child);
  EXPECT_EQ(&shared_runtime(), &parent);
  EXPECT_EQ(block_on(blocking::run([] { return 7; })), 7);
}

}  // namespace
}  // namespace quorvantis::async
