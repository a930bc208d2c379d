#pragma once
// `AgentRuntime`: an agent session bound, when a session store is given, to durable storage under
// one durable session id, which the session's context, the agent's session-store executor and the
// durability record all carry. `AgentRuntimeBuilder` assembles it; a runtime is durable for its
// whole life or never.

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/agent/builder.hpp"
#include "quorvantis/agent/durable/durability.hpp"
#include "quorvantis/agent/live_stream.hpp"
#include "quorvantis/agent/session.hpp"
#include "quorvantis/context/config.hpp"
#include "quorvantis/context/resumable_state.hpp"
#include "quorvantis/environment/provider.hpp"
#include "quorvantis/runtime/agent_error.hpp"
#include "quorvantis/runtime/agent_input.hpp"
#include "quorvantis/session/evidence.hpp"
#include "quorvantis/session/run_control.hpp"
#include "quorvantis/session/store/store.hpp"
#include "quorvantis/stream/replay.hpp"

namespace quorvantis::agent::durable {

class AgentRuntime;

class AgentRuntimeBuilder {
 public:
  // A lease makes the runtime fenced: its executor writes checkpoints through the fenced store
  // operation.
  explicit AgentRuntimeBuilder(AgentBuilder agent,
                               std::optional<context::AgentContext> context = std::nullopt,
                               std::optional<session::RunAdmissionLease> admission = std::nullopt)
      : agent_(std::move(agent)), context_(std::move(context)), admission_(std::move(admission)) {}

  AgentRuntimeBuilder environment(std::shared_ptr<environment::EnvironmentProvider> provider) &&;
  // A store makes the runtime durable.
  AgentRuntimeBuilder session_store(std::shared_ptr<session::SessionStore> store) &&;
  AgentRuntimeBuilder stream_archive(std::shared_ptr<stream::StreamArchive> archive) &&;
  AgentRuntimeBuilder replay_event_log(std::shared_ptr<stream::ReplayEventLog> log) &&;
  AgentRuntimeBuilder durable_session_id(std::string id) &&;
  // Restores from the state; a context given at creation is dropped.
  AgentRuntimeBuilder state(context::ResumableState state) &&;
  AgentRuntimeBuilder security(context::SecurityConfig security) &&;

  AgentRuntime build() &&;

 private:
  // The builder's id, else a non-empty text under the durable-session key of the context, then of
  // the state, else a fresh id.
  std::string choose_session_id() const;

  AgentBuilder agent_;
  std::optional<context::AgentContext> context_;
  std::optional<context::ResumableState> state_;
  std::optional<std::string> durable_session_id_;
  std::optional<session::RunAdmissionLease> admission_;
  std::optional<context::SecurityConfig> security_;
  std::shared_ptr<environment::EnvironmentProvider> environment_;
  std::shared_ptr<session::SessionStore> session_store_;
  std::shared_ptr<stream::StreamArchive> stream_archive_;
  std::shared_ptr<stream::ReplayEventLog> replay_event_log_;
};

class AgentRuntime {
 public:
  AgentRuntime(AgentApp app, AgentSession session, std::optional<AgentDurability> durability)
      : app_(std::move(app)), session_(std::move(session)), durability_(std::move(durability)) {}

  context::ResumableState export_state() const { return session_.export_state(); }
  context::ResumableState export_full_state() const { return session_.export_full_state(); }
  void restore_environment(std::shared_ptr<environment::EnvironmentProvider> provider) {
    session_.set_environment(std::move(provider));
  }

  // Before a durable HITL continuation goes on in this runtime's own session: a new session over
  // the app's agent (and so the runtime's executor) with copies of the context and the last run
  // state, without the context's run ids.
  void rebind_session_to_runtime_executor();
  // A session restored from the state for a continuation of the given durable session: the
  // state's run id is dropped ("cli.run_id" stays) and the session id bound.
  AgentSession prepared_durable_hitl_session(const context::ResumableState& state,
                                             std::string_view session_id) const;
  // The same over an agent whose checkpoints go through the fenced store operation under the lease.
  AgentSession prepared_fenced_durable_hitl_session(const context::ResumableState& state,
                                                    std::string_view session_id,
                                                    std::shared_ptr<session::SessionStore> store,
                                                    session::RunAdmissionLease lease) const;

  // ---- Recording a finished durable live run (run_evidence.cpp) ----

  // Records a completed or waiting run as one evidence commit (fenced while a lease is held), then
  // flushes publications. Without durability nothing is written. `restore_from_run_id` and
  // `related_run_update` are given by a continuation of a waiting run only.
  boost::asio::awaitable<std::expected<void, runtime::AgentError>> persist_stream_result(
      const runtime::AgentInput& input, const AgentStreamResult& result,
      std::optional<core::RunId> restore_from_run_id = std::nullopt,
      std::optional<session::RelatedRunUpdate> related_run_update = std::nullopt);

  const AgentApp& app() const { return app_; }
  const AgentSession& session() const { return session_; }
  AgentSession& session() { return session_; }
  const std::optional<AgentDurability>& durability() const { return durability_; }
  std::optional<AgentDurability>& durability() { return durability_; }

 private:
  AgentApp app_;
  AgentSession session_;
  std::optional<AgentDurability> durability_;
};

}  // namespace quorvantis::agent::durable
