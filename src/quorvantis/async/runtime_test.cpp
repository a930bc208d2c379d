#include "quorvantis/async/runtime.hpp"

#include <pthread.h>

#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "quorvantis/async/blocking.hpp"
#include "quorvantis/async/block_on.hpp"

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

}  // namespace
}  // namespace quorvantis::async
