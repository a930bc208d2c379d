#include "quorvantis/context/small_stores.hpp"

#include <gtest/gtest.h>

namespace quorvantis::context {
namespace {

using base::Json;

TEST(AgentInfo, Json) {
  AgentInfo main("a1", "Main");
  EXPECT_EQ(base::to_json_text(main), R"({"agent_id":"a1","agent_name":"Main"})");
  AgentInfo child = AgentInfo("c1", "Child").with_parent_agent_id("x").with_parent_agent_id("a1");
  EXPECT_EQ(base::to_json_text(child),
            R"({"agent_id":"c1","agent_name":"Child","parent_agent_id":"a1"})");

  auto read = base::from_json_text<AgentInfo>(
      R"({"agent_id":"a","agent_name":"b","parent_agent_id":null,"other":1})");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, AgentInfo("a", "b"));
  auto as_array = base::from_json_text<AgentInfo>(R"(["a","b","p"])");
  ASSERT_TRUE(as_array);
  EXPECT_EQ(as_array->parent_agent_id, "p");
  auto missing = base::from_json_text<AgentInfo>(R"({"agent_id":"a"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `agent_name`");
}

bool is_wrapped(const std::string& id) {
  return id.size() == 8 + 32 && id.starts_with("qv-tool-") &&
         id.find_first_not_of("0123456789abcdef", 8) == std::string::npos;
}

TEST(ToolIdWrapper, WrapsStablyAndIdempotently) {
  ToolIdWrapper wrapper;
  const std::string first = wrapper.upsert_tool_call_id("call_abc");
  EXPECT_TRUE(is_wrapped(first)) << first;
  EXPECT_EQ(wrapper.upsert_tool_call_id("call_abc"), first);
  EXPECT_NE(wrapper.upsert_tool_call_id("call_def"), first);
  EXPECT_EQ(wrapper.upsert_tool_call_id(first), first);
  EXPECT_EQ(wrapper.id_map.size(), 2u);

  ToolIdWrapper fresh;
  EXPECT_EQ(fresh.upsert_tool_call_id("qv-tool-anything"), "qv-tool-anything");
  EXPECT_TRUE(fresh.id_map.empty());
  EXPECT_NE(fresh.upsert_tool_call_id("call_abc"), first);
}

// Copies share the id map until one of them wraps a new id; neither then sees the other's.
TEST(ToolIdWrapper, CopiesKeepTheirOwnIds) {
  ToolIdWrapper original;
  const std::string a = original.upsert_tool_call_id("call_a");
  ToolIdWrapper copy = original;
  const std::string b = copy.upsert_tool_call_id("call_b");
  const std::string c = original.upsert_tool_call_id("call_c");
  EXPECT_EQ(copy.upsert_tool_call_id("call_a"), a);
  EXPECT_EQ(original.id_map.size(), 2u);
  EXPECT_EQ(copy.id_map.size(), 2u);
  EXPECT_EQ(original.id_map.find("call_b"), original.id_map.end());
  EXPECT_EQ(copy.id_map.find("call_c"), copy.id_map.end());
  EXPECT_EQ(copy.id_map.at("call_b"), b);
  EXPECT_EQ(original.id_map.at("call_c"), c);
  copy.id_map.clear();
  EXPECT_TRUE(copy.id_map.empty());
  EXPECT_EQ(original.id_map.at("call_a"), a);
}

TEST(ToolIdWrapper, WrapsProviderPayloads) {
  ToolIdWrapper wrapper;
  Json payload = {{"type", "x"}, {"id", "ws_1"}, {"call_id", "c_1"}, {"nested", {{"id", "n"}}}};
  wrapper.wrap_provider_payload(payload);
  EXPECT_EQ(payload["type"], "x");
  EXPECT_EQ(payload["id"], wrapper.id_map.at("ws_1"));
  EXPECT_EQ(payload["call_id"], wrapper.id_map.at("c_1"));
  EXPECT_EQ(payload["nested"]["id"], "n");

  Json keys = {{"tool_call_id", "a"}, {"toolUseId", "b"}, {"tool_use_id", "c"}, {"id", 7}};
  wrapper.wrap_provider_payload(keys);
  EXPECT_EQ(keys["id"], 7);
  for (const char* key : {"tool_call_id", "toolUseId", "tool_use_id"}) {
    EXPECT_TRUE(is_wrapped(keys[key].get<std::string>())) << key;
  }

  Json list = Json::array({{{"id", "x"}}});
  wrapper.wrap_provider_payload(list);
  EXPECT_EQ(list, Json::array({{{"id", "x"}}}));
}

model::ProviderPartInfo provider_info() {
  model::ProviderPartInfo info;
  info.id = "call_1";  // not a tool-call id: left alone
  info.provider_name = "acme";
  return info;
}

TEST(ToolIdWrapper, WrapsResponsePartsByKind) {
  ToolIdWrapper wrapper;
  const std::string wrapped = wrapper.upsert_tool_call_id("call_1");
  const Json payload = {{"type", "x"}, {"id", "ws_1"}, {"call_id", "call_1"}};
  const Json payload_wrapped = {{"type", "x"}, {"id", wrapper.upsert_tool_call_id("ws_1")},
                                {"call_id", wrapped}};
  struct Case {
    const char* name;
    model::ModelResponsePart part;
    model::ModelResponsePart expected;
  };
  const Case cases[] = {
      {"tool_call", model::ToolCallPart{"call_1", "f", {}}, model::ToolCallPart{wrapped, "f", {}}},
      {"provider_tool_call", model::ProviderToolCallPart{{"call_1", "f", {}}, provider_info()},
       model::ProviderToolCallPart{{wrapped, "f", {}}, provider_info()}},
      {"already wrapped", model::ToolCallPart{wrapped, "f", {}}, model::ToolCallPart{wrapped, "f", {}}},
      {"native_tool_call", model::NativeToolCallPart{"web_search", payload},
       model::NativeToolCallPart{"web_search", payload_wrapped}},
      {"native_tool_return", model::NativeToolReturnPart{"web_search", payload},
       model::NativeToolReturnPart{"web_search", payload_wrapped}},
      {"provider_opaque", model::ProviderOpaquePart{"reasoning", payload, provider_info()},
       model::ProviderOpaquePart{"reasoning", payload_wrapped, provider_info()}},
      {"native payload not an object", model::NativeToolCallPart{"x", Json::array({"call_1"})},
       model::NativeToolCallPart{"x", Json::array({"call_1"})}},
      {"text", model::TextPart{"call_1"}, model::TextPart{"call_1"}},
      {"thinking", model::ThinkingPart{"call_1", "call_1"}, model::ThinkingPart{"call_1", "call_1"}},
      {"file", model::FilePart{"call_1", "text/plain"}, model::FilePart{"call_1", "text/plain"}},
  };
  for (const Case& c : cases) {
    model::ModelResponsePart part = c.part;
    wrapper.wrap_response_part(part);
    EXPECT_EQ(part, c.expected) << c.name;
  }
  // Only the two ids seen above were ever recorded.
  EXPECT_EQ(wrapper.id_map.size(), 2u);
}

TEST(ToolIdWrapper, WrapsMessagesConsistently) {
  model::ToolReturnPart tool_return;
  tool_return.tool_call_id = "call_1";
  tool_return.name = "f";
  tool_return.content = "done";
  model::ModelRequest request;
  request.parts = {model::UserPromptPart{{model::TextContent{"call_1"}}},
                   tool_return,
                   model::RetryPromptPart{"try again", "call_2"},
                   model::RetryPromptPart{"fix the output", std::nullopt}};
  model::ModelResponse response;
  response.parts = {model::TextPart{"calling"}, model::ToolCallPart{"call_1", "f", {}},
                    model::ToolCallPart{"call_2", "g", {}}};
  // The response comes first in the history, as a model's call precedes its return.
  std::vector<model::ModelMessage> history = {response, request};

  ToolIdWrapper wrapper;
  wrapper.wrap_messages(history);
  const std::string first = wrapper.id_map.at("call_1");
  const std::string second = wrapper.id_map.at("call_2");
  EXPECT_TRUE(is_wrapped(first));
  EXPECT_NE(first, second);

  model::ModelResponse expected_response = response;
  std::get<model::ToolCallPart>(expected_response.parts.mutate()[1]).id = first;
  std::get<model::ToolCallPart>(expected_response.parts.mutate()[2]).id = second;
  model::ModelRequest expected_request = request;
  std::get<model::ToolReturnPart>(expected_request.parts.mutate()[1]).tool_call_id = first;
  std::get<model::RetryPromptPart>(expected_request.parts.mutate()[2]).tool_call_id = second;
  const std::vector<model::ModelMessage> expected = {expected_response, expected_request};
  EXPECT_EQ(history, expected);

  // Wrapping again, even with a wrapper that never saw these ids, changes nothing.
  wrapper.wrap_messages(history);
  ToolIdWrapper fresh;
  fresh.wrap_messages(history);
  EXPECT_EQ(history, expected);
  EXPECT_TRUE(fresh.id_map.empty());

  // A new run's wrapper gives the same provider id a new wrapped id.
  model::ModelMessage again = response;
  fresh.wrap_message(again);
  EXPECT_NE(std::get<model::ToolCallPart>(std::get<model::ModelResponse>(again).parts[1]).id, first);
}

TEST(ToolIdWrapper, ResponsePartsAreCopiedOnlyToChangeThem) {
  ToolIdWrapper wrapper;
  model::ModelResponse response;
  response.parts = {model::TextPart{"calling"}, model::ToolCallPart{"call_1", "f", {}}};
  const model::ModelResponse kept = response;

  wrapper.wrap_response_parts(response.parts);
  EXPECT_FALSE(response.parts.shares(kept.parts));
  EXPECT_EQ(std::get<model::ToolCallPart>(response.parts[1]).id, wrapper.id_map.at("call_1"));
  EXPECT_EQ(std::get<model::ToolCallPart>(kept.parts[1]).id, "call_1");

  // Wrapped already, or with nothing to wrap: the parts stay shared with their other copy.
  model::ModelResponse text_only;
  text_only.parts = {model::TextPart{"done"}};
  for (model::ModelResponse copy : {response, text_only}) {
    const model::ModelResponse other = copy;
    wrapper.wrap_response_parts(copy.parts);
    EXPECT_TRUE(copy.parts.shares(other.parts));
  }
  EXPECT_EQ(wrapper.id_map.size(), 1u);
}

TEST(StateStore, GetSetAndJson) {
  StateStore store;
  EXPECT_EQ(store.get("k"), nullptr);
  store.set("k", Json{{"b", 1}, {"a", 2}});
  store.set("j", Json(1));
  store.set("j", Json(2));
  EXPECT_EQ(*store.get("j"), Json(2));
  EXPECT_EQ(base::to_json_text(store), R"({"domains":{"j":2,"k":{"a":2,"b":1}}})");

  auto empty = base::from_json_text<StateStore>(R"({"domains":{}})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->domains.empty());
  auto missing = base::from_json_text<StateStore>("{}");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `domains`");
  EXPECT_FALSE(base::from_json_text<StateStore>(R"({"domains":{},"domains":{}})"));
}

TEST(EventBus, KeepsPublicationOrder) {
  EventBus bus;
  bus.publish(core::AgentEvent("b", Json(1)));
  bus.publish(core::AgentEvent("a", Json(2)));
  ASSERT_EQ(bus.events.size(), 2u);
  EXPECT_EQ(bus.events[0]->kind, "b");
  EXPECT_EQ(bus.events[1]->kind, "a");
}

TEST(ToolCapabilityGrant, SetsReplaceAndDeduplicate) {
  EXPECT_EQ(ToolCapabilityGrant{}, (ToolCapabilityGrant{{}, {}, false}));
  ToolCapabilityGrant grant = ToolCapabilityGrant{}
                                  .with_host_capabilities({"quorvantis.environment", "a", "a"})
                                  .with_host_capabilities({"b", "a"})
                                  .with_context_capabilities({"quorvantis.context.tasks"});
  EXPECT_EQ(grant.host_capabilities, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(grant.context_capabilities,
            (std::set<std::string>{"quorvantis.context.tasks"}));
  EXPECT_FALSE(grant.shell_environment);
}

}  // namespace
}  // namespace quorvantis::context
