#include "quorvantis/environment/scripted_provider_testing.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "quorvantis/async/block_on.hpp"

namespace quorvantis::environment::testing {
namespace {

using Call = ScriptedEnvironmentProvider::Call;

TEST(ScriptedEnvironmentProvider, LogsEveryCallInOrderWithItsArguments) {
  ScriptedEnvironmentProvider provider("scripted", {.errors = {{"stat", EnvironmentError::not_found("a.txt")}}});
  async::block_on([&]() -> boost::asio::awaitable<void> {
    (void)co_await provider.write_text("a.txt", "one\n");
    (void)co_await provider.stat("a.txt");
    (void)co_await provider.move_path("a.txt", "b.txt", true);
  }());
  EXPECT_EQ(provider.call_log(), (std::vector<Call>{{"write_text", {"a.txt", "one\n"}},
                                                    {"stat", {"a.txt"}},
                                                    {"move_path", {"a.txt", "b.txt", "true"}}}));
}

TEST(ScriptedEnvironmentProvider, HeldOperationWaitsForRelease) {
  ScriptedEnvironmentProvider provider("scripted", {});
  provider.hold("write_text");
  auto write = boost::asio::co_spawn(async::shared_runtime().executor(), provider.write_text("a.txt", "x"),
                                     boost::asio::use_future);
  // The call is logged before it waits.
  for (int i = 0; i < 500 && provider.call_log().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(provider.call_log(), (std::vector<Call>{{"write_text", {"a.txt", "x"}}}));
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  EXPECT_FALSE(provider.files().read_text_now("a.txt").has_value());

  provider.release("write_text");
  EXPECT_TRUE(write.get().has_value());
  EXPECT_EQ(provider.files().read_text_now("a.txt").value(), "x");
  // Released operations run straight through again.
  EXPECT_TRUE(async::block_on(provider.write_text("a.txt", "y")).has_value());
}

}  // namespace
}  // namespace quorvantis::environment::testing
