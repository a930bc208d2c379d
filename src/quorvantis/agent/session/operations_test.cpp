#include "quorvantis/agent/session/operations.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quorvantis/agent/agent_testing.hpp"
#include "quorvantis/environment/virtual_provider.hpp"

namespace quorvantis::agent {
namespace {

using OperationKind = SessionOperationError::Kind;

LeasedSession new_session() { return LeasedSession::of(AgentSession(test_support::scripted_agent({}))); }

std::shared_ptr<environment::EnvironmentProvider> provider() {
  return std::make_shared<environment::VirtualEnvironmentProvider>(environment::VirtualEnvironmentProvider::create());
}

context::BusMessage message(std::string id, std::optional<std::string> target = std::nullopt) {
  context::BusMessage sent;
  sent.id = std::move(id);
  sent.content = "hi";
  sent.target = std::move(target);
  return sent;
}

template <typename T>
void expect_refused(const SessionOperationResult<T>& result, OperationKind kind, std::string_view text) {
  ASSERT_FALSE(result.has_value()) << text;
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().display(), text);
}

// Every operation, begun and run on the session, with valid arguments; true when it was done.
const std::map<std::string, std::function<bool(SessionOperation)>> kOperations = {
    {"export_state", [](SessionOperation op) { return std::move(op).export_state("full").has_value(); }},
    {"set_metadata", [](SessionOperation op) { return std::move(op).set_metadata("k", 2).has_value(); }},
    {"set_environment", [](SessionOperation op) { return std::move(op).set_environment(provider()).has_value(); }},
    {"send_message", [](SessionOperation op) { return std::move(op).send_message(message("m")).has_value(); }},
    {"peek_messages", [](SessionOperation op) { return std::move(op).peek_messages(std::nullopt).has_value(); }},
    {"consume_messages", [](SessionOperation op) { return std::move(op).consume_messages("a").has_value(); }},
    {"subscribe", [](SessionOperation op) { return std::move(op).subscribe("a").has_value(); }},
    {"unsubscribe", [](SessionOperation op) { return std::move(op).unsubscribe("a").has_value(); }},
};

TEST(SessionOperations, TheLeaseThenTheMutexAreTriedAndGivenBackAfterEveryOperation) {
  auto session = new_session();
  for (const auto& [name, run] : kOperations) {
    {
      auto held = session.take_lease();
      expect_refused(SessionOperation::begin(session), OperationKind::busy, "session is busy");
      // A live stream holds the lease but not the mutex: the metadata is still read.
      EXPECT_TRUE(session_metadata(session).has_value()) << name;
    }
    {
      auto guard = session.session->try_lock();
      ASSERT_TRUE(guard);
      auto begun = SessionOperation::begin(session);
      ASSERT_TRUE(begun.has_value()) << name;
      EXPECT_FALSE(run(std::move(*begun))) << name << " ran with the mutex held";
      expect_refused(session_metadata(session), OperationKind::busy, "session is busy");
    }
    auto begun = SessionOperation::begin(session);
    ASSERT_TRUE(begun.has_value()) << name << " kept the lease";
    EXPECT_TRUE(run(std::move(*begun))) << name;
    EXPECT_TRUE(session.take_lease()) << name << " kept the lease";
  }
}

TEST(SessionOperations, ExportModesAndTheRefusedArguments) {
  auto session = new_session();
  auto begin = [&] { return std::move(*SessionOperation::begin(session)); };
  auto exported = [&](std::optional<std::string_view> mode) {
    return base::to_json(*begin().export_state(mode));
  };
  const auto direct = [&](bool full) {
    auto guard = session.session->try_lock();
    return base::to_json(full ? (*guard)->export_full_state() : (*guard)->export_state());
  };
  EXPECT_EQ(exported(std::nullopt), direct(false));
  EXPECT_EQ(exported("curated"), direct(false));
  EXPECT_EQ(exported("full"), direct(true));
  expect_refused(begin().export_state("FULL"), OperationKind::invalid_argument,
                 "unsupported export mode: FULL");
  {
    // The mode is checked once the session is held.
    auto guard = session.session->try_lock();
    expect_refused(begin().export_state("FULL"), OperationKind::busy, "session is busy");
  }
  expect_refused(begin().set_environment(nullptr), OperationKind::invalid_argument,
                 "environment must not be None");
  EXPECT_TRUE(session.take_lease());
}

TEST(SessionOperations, MetadataAndTheBusActOnTheSessionsContextWithTheAgentAsDefaultSubscriber) {
  auto session = new_session();
  auto begin = [&] { return std::move(*SessionOperation::begin(session)); };
  ASSERT_TRUE(begin().set_metadata("k", 1).has_value());
  ASSERT_TRUE(begin().set_metadata("k", nullptr).has_value());
  EXPECT_EQ(base::Json(*session_metadata(session)), (base::Json{{"k", nullptr}}));

  ASSERT_TRUE(begin().subscribe(std::nullopt).has_value());
  EXPECT_EQ(begin().send_message(message("m1"))->content, "hi");
  auto again = message("m1");
  again.content = "second";
  EXPECT_EQ(begin().send_message(again)->content, "hi") << "the message stored first comes back";
  EXPECT_EQ(begin().peek_messages("main")->size(), 1u);
  EXPECT_EQ(begin().consume_messages(std::nullopt)->size(), 1u);
  EXPECT_TRUE(begin().peek_messages(std::nullopt)->empty());
  EXPECT_TRUE(begin().consume_messages("b")->empty()) << "subscribes b at the end";
  ASSERT_TRUE(begin().send_message(message("m2", "b")).has_value());
  EXPECT_EQ(begin().consume_messages("b")->size(), 1u);
  ASSERT_TRUE(begin().unsubscribe("b").has_value());
  ASSERT_TRUE(begin().send_message(message("m3", "b")).has_value());
  EXPECT_TRUE(begin().peek_messages("b")->empty());
}

}  // namespace
}  // namespace quorvantis::agent
