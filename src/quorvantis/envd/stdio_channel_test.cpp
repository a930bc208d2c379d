#include "quorvantis/envd/stdio_channel.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/base/scratch_testing.hpp"
#include "quorvantis/envd/client_request.hpp"
#include "quorvantis/envd/request.hpp"

namespace quorvantis::envd {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<EnvdRpcClient> sh_client(const std::string& script) {
  auto client = EnvdRpcClient::spawn_stdio("sh", {"-c", script});
  if (!client) throw std::runtime_error(client.error().message());
  return *client;
}

// One call, its result read as any JSON.
EnvdResult<base::Json> call(EnvdRpcClient& client) {
  return async::block_on(client.request<base::Json>("file.stat", request::FileStatRequest{.environment_id = "e"}));
}

// Runs `op` and cancels it after `delay`, as a caller that stops waiting does.
void cancel_after(asio::awaitable<EnvdResult<base::Json>> op, std::chrono::milliseconds delay) {
  auto strand = asio::make_strand(async::shared_runtime().executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto done = asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_future));
  std::this_thread::sleep_for(delay);
  asio::post(strand, [signal] { signal->emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(done.get(), boost::system::system_error);
}

// The process id a child wrote into `path`, once it is there.
pid_t wait_for_pid(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("the child wrote no pid");
}

// The state letter of `pid`, '\0' once it is gone.
char process_state(pid_t pid) {
  std::string text;
  try {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    text.assign(std::istreambuf_iterator<char>(stat), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return '\0';  // reaped between the open and the read ("No such process")
  }
  const auto close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

TEST(EnvdStdioClient, ChildrenThatDoNotAnswerWithJson) {
  struct Case {
    const char* script;
    const char* error;  // the start of the message
  };
  const Case cases[] = {
      {"read line", "envd stdio closed without a response"},
      {"read line; echo", "envd stdio closed without a response"},
      {"cat", "missing JSON-RPC result"},
      {"read line; echo 'daemon starting up'", "parse error at line 1"},
      {"read line; echo '{\"error\":{\"code\":-32011,\"message\":\"not yours\"}}'", "not yours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto client = sh_client(c.script);
    const auto reply = call(*client);
    ASSERT_FALSE(reply.has_value());
    EXPECT_TRUE(reply.error().message().starts_with(c.error)) << reply.error().message();
  }
  EXPECT_EQ(EnvdRpcClient::spawn_stdio("/nonexistent/envd", {}).error(),
            EnvdClientError::spawn("No such file or directory (os error 2)"));
}

TEST(EnvdStdioClient, AnswersInOrderAndNumbersCalls) {
  auto client = sh_client("while read line; do echo \"{\\\"result\\\":$line}\"; done");
  for (std::uint64_t id = 1; id <= 3; ++id) {
    const auto reply = call(*client);
    ASSERT_TRUE(reply.has_value()) << reply.error().message();
    EXPECT_EQ(*reply, (base::Json{{"id", id},
                                  {"jsonrpc", "2.0"},
                                  {"method", "file.stat"},
                                  {"params", {{"environment_id", "e"}, {"path", ""}}}}));
  }
}

TEST(EnvdStdioClient, WriteToAnExitedChildFailsWithoutSignallingTheHost) {
  const base::testing::ScratchDir scratch("envd-stdio");
  auto client = sh_client("echo $$ > '" + (scratch.path() / "pid").string() + "'");
  const pid_t pid = wait_for_pid(scratch.path() / "pid");
  for (int i = 0; i < 500 && process_state(pid) != 'Z'; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(process_state(pid), 'Z');
  EXPECT_EQ(call(*client), std::unexpected(EnvdError::provider_failed("Broken pipe (os error 32)")));
  EXPECT_EQ(call(*client), std::unexpected(EnvdError::provider_failed("Broken pipe (os error 32)")));
}

// Whether `pid` has ended: gone, or a zombie awaiting its reaping.
bool has_ended(pid_t pid) {
  const char state = process_state(pid);
  return state == '\0' || state == 'Z';
}

// A child that ignores the end of its input is killed at once, not left to end on its own.
TEST(EnvdStdioClient, DroppingTheLastHandleKillsAndReapsTheChild) {
  const base::testing::ScratchDir scratch("envd-stdio");
  auto client = sh_client("echo $$ > '" + (scratch.path() / "pid").string() + "'; exec sleep 30");
  const pid_t pid = wait_for_pid(scratch.path() / "pid");
  auto copy = client;
  client.reset();
  EXPECT_EQ(::kill(pid, 0), 0);
  const auto dropped = std::chrono::steady_clock::now();
  copy.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - dropped, 1s);
  while (!has_ended(pid) && std::chrono::steady_clock::now() - dropped < 1s) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(has_ended(pid));
  // Gone entirely: neither running nor left as a zombie.
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

// The child is bound to the host, not to the thread that asked for it.
TEST(EnvdStdioClient, AChildOutlivesTheThreadThatStartedIt) {
  std::shared_ptr<EnvdRpcClient> client;
  std::thread([&] { client = sh_client("sleep 0.5; while read line; do echo '{\"result\":7}'; done"); }).join();
  // Past the child's first half second: a kill sent when the starting thread ended would have come.
  const auto reply = call(*client);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(*reply, 7);
}

TEST(EnvdStdioClient, CallAbandonedAfterItsWriteLeavesItsReplyToBeDiscarded) {
  auto client = sh_client("n=0; while read line; do n=$((n+1)); sleep 0.3; echo \"{\\\"result\\\":$n}\"; done");
  cancel_after(client->call("file.stat", std::string("{}")), 100ms);
  const auto reply = call(*client);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(*reply, 2);
  EXPECT_EQ(call(*client), 3);
}

TEST(EnvdStdioClient, CallAbandonedMidWriteBreaksTheChannel) {
  // The child never reads, so a request larger than the pipe stalls part-way.
  auto client = sh_client("exec sleep 30");
  cancel_after(client->call("file.write", "\"" + std::string(1 << 20, 'x') + "\""), 100ms);
  EXPECT_EQ(call(*client),
            std::unexpected(EnvdError::provider_failed("envd stdio channel is broken after an interrupted request")));
}

}  // namespace
}  // namespace quorvantis::envd
