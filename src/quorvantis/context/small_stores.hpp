#pragma once
// Small values the agent context holds or hands out: agent identities, the rewriting of provider
// tool-call ids, named state, notes, pending events, tool-search lists and tool grants.

#include <map>
#include <memory>
#include <stdexcept>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorvantis/base/box.hpp"
#include "quorvantis/base/copy_on_write.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/core/events.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/model/response_parts.hpp"

namespace quorvantis::context {

// The identity of one agent in the context's registry.
struct AgentInfo {
  std::string agent_id;
  std::string agent_name;
  std::optional<std::string> parent_agent_id;

  AgentInfo() = default;
  AgentInfo(std::string id, std::string name)
      : agent_id(std::move(id)), agent_name(std::move(name)) {}

  AgentInfo with_parent_agent_id(std::string parent) && {
    parent_agent_id = std::move(parent);
    return std::move(*this);
  }

  bool operator==(const AgentInfo&) const = default;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("agent_id", &AgentInfo::agent_id),
                           field("agent_name", &AgentInfo::agent_name),
                           field("parent_agent_id", &AgentInfo::parent_agent_id));
  }
};

// Replaces provider-issued tool-call ids by ids of our own form ("qv-tool-" and 32 hex digits),
// so histories stay consistent across providers and runs. Wrapping is stable and idempotent.
struct ToolIdWrapper {
  static constexpr std::string_view kDefaultPrefix = "qv-tool-";

  // Provider id -> wrapped id. It grows with every call a response makes, and contexts are copied
  // whole several times per tool call: copies share one map, and a change after a copy copies it.
  class IdMap {
   public:
    using Map = std::map<std::string, std::string, std::less<>>;
    using const_iterator = Map::const_iterator;

    const_iterator find(std::string_view id) const { return map().find(id); }
    const_iterator begin() const { return map().begin(); }
    const_iterator end() const { return map().end(); }
    const std::string& at(std::string_view id) const {
      auto found = find(id);
      if (found == end()) throw std::out_of_range("ToolIdWrapper::IdMap::at");
      return found->second;
    }
    std::size_t size() const { return map().size(); }
    bool empty() const { return map().empty(); }
    bool emplace(std::string id, std::string wrapped) {
      return base::unshare(map_).emplace(std::move(id), std::move(wrapped)).second;
    }
    void clear() { map_.reset(); }

   private:
    const Map& map() const {
      static const Map kEmpty;
      return map_ ? *map_ : kEmpty;
    }
    std::shared_ptr<const Map> map_;
  };

  std::string prefix{kDefaultPrefix};
  // For the ids wrapped so far.
  IdMap id_map;

  // `id` itself when it already has the prefix, else its (possibly new) wrapped id.
  std::string upsert_tool_call_id(std::string_view id);
  // Rewrites the tool-call ids of one message in place: the tool returns and retry prompts of a
  // request, each part of a response by `wrap_response_part`. Nothing else changes.
  void wrap_message(model::ModelMessage& message);
  void wrap_messages(std::vector<model::ModelMessage>& messages);
  // Rewrites the call id of a (provider) tool call, and the payload ids of native tool calls and
  // returns and of provider-opaque parts; other parts are left alone.
  void wrap_response_part(model::ModelResponsePart& part);
  // Each part of a response as above; the parts are copied only when one of them changes, so
  // parts shared with another copy of the response stay shared when all are wrapped already.
  void wrap_response_parts(base::SharedList<model::ModelResponsePart>& parts);
  // Wraps the top-level id members ("tool_call_id", "toolUseId", "tool_use_id", "call_id",
  // "id") of a provider payload object that are strings.
  void wrap_provider_payload(base::Json& payload);
};

// Named JSON values that components keep in the context.
struct StateStore {
  std::map<std::string, base::Json, std::less<>> domains;

  const base::Json* get(std::string_view key) const {
    auto found = domains.find(key);
    return found == domains.end() ? nullptr : &found->second;
  }
  void set(std::string key, base::Json value) {
    domains.insert_or_assign(std::move(key), std::move(value));
  }

  bool operator==(const StateStore&) const = default;

  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(base::field("domains", &StateStore::domains));
  }
};

// The context's notes, by key.
struct NoteStore {
  std::map<std::string, std::string, std::less<>> notes;

  std::vector<std::pair<std::string, std::string>> entries() const {
    return {notes.begin(), notes.end()};
  }

  bool operator==(const NoteStore&) const = default;
};

// The context's pending events, in publication order. Each is boxed: the run's stream records
// share it instead of copying it.
struct EventBus {
  std::vector<base::Box<core::AgentEvent>> events;

  void publish(core::AgentEvent event) { events.emplace_back(std::move(event)); }
  void publish(base::Box<core::AgentEvent> event) { events.push_back(std::move(event)); }

  bool operator==(const EventBus&) const = default;
};

// The tool names and namespaces loaded through tool search.
struct ToolSearchState {
  std::vector<std::string> loaded_tools;
  std::vector<std::string> loaded_namespaces;

  bool operator==(const ToolSearchState&) const = default;
};

// What one tool may receive in its dependency store.
struct ToolCapabilityGrant {
  std::set<std::string> host_capabilities;
  std::set<std::string> context_capabilities;
  bool shell_environment = false;

  ToolCapabilityGrant with_host_capabilities(const std::vector<std::string>& names) && {
    host_capabilities = {names.begin(), names.end()};
    return std::move(*this);
  }
  ToolCapabilityGrant with_context_capabilities(const std::vector<std::string>& names) && {
    context_capabilities = {names.begin(), names.end()};
    return std::move(*this);
  }

  bool operator==(const ToolCapabilityGrant&) const = default;
};

}  // namespace quorvantis::context

QUORVANTIS_DECLARE_RECORD(quorvantis::context::AgentInfo);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::StateStore);
