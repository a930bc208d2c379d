#include "quorvantis/model/settings_merge.hpp"

#include <gtest/gtest.h>

namespace quorvantis::model {
namespace {

using base::Json;

ModelSettings read_settings(const char* text) {
  auto settings = model_settings_from_json_text(text);
  EXPECT_TRUE(settings.has_value()) << text << ": " << settings.error().display();
  return settings.value_or(ModelSettings{});
}

struct MergeCase {
  const char* name;
  const char* base;
  const char* overlay;
  const char* expected;
};

constexpr const char* kFull =
    R"({"max_tokens":10,"temperature":0.5,"top_p":0.9,"top_k":4,"timeout_ms":100,
        "parallel_tool_calls":true,"tool_choice":{"kind":"tool","name":"t"},"seed":7,
        "stop_sequences":["END"],"presence_penalty":0.1,"frequency_penalty":0.2,
        "logit_bias":{"5":-3},"thinking":{"effort":"high","budget_tokens":99},
        "service_tier":"flex","provider_replay":{"send_item_ids":true},
        "provider_settings":{"codex":{"session_id":"s"}},"provider_options":{"x":1},
        "extra_headers":{"X-A":"1"},"extra_body":{"b":1}})";

const MergeCase kMergeCases[] = {
    {"empty overlay copies the base", kFull, "{}", kFull},
    {"empty base copies the overlay", "{}", kFull, kFull},
    {"present overlay values win",
     R"({"max_tokens":10,"temperature":0.5,"service_tier":"flex","seed":1})",
     R"({"max_tokens":20,"service_tier":"priority"})",
     R"({"max_tokens":20,"temperature":0.5,"service_tier":"priority","seed":1})"},
    {"whole values are never combined",
     R"({"thinking":{"effort":"high","budget_tokens":99},"tool_choice":{"kind":"tools","names":["a"]},
         "provider_options":{"a":1},"provider_replay":{"previous_response_id":"r","send_item_ids":true}})",
     R"({"thinking":{"effort":"low"},"tool_choice":{"kind":"auto"},"provider_options":{"b":2},
         "provider_replay":{"conversation_id":"c"}})",
     R"({"thinking":{"effort":"low"},"tool_choice":{"kind":"auto"},"provider_options":{"b":2},
         "provider_replay":{"conversation_id":"c"}})"},
    {"stop sequences are replaced, not concatenated",
     R"({"stop_sequences":["a"]})", R"({"stop_sequences":["b"]})", R"({"stop_sequences":["b"]})"},
    {"an empty stop list keeps the base's",
     R"({"stop_sequences":["a"]})", R"({"stop_sequences":[]})", R"({"stop_sequences":["a"]})"},
    {"maps take overlay entries over the base's",
     R"({"logit_bias":{"1":1,"2":2},"extra_body":{"k":1,"a":{"x":1}}})",
     R"({"logit_bias":{"2":-2,"3":3},"extra_body":{"a":{"y":2}}})",
     R"({"logit_bias":{"1":1,"2":-2,"3":3},"extra_body":{"k":1,"a":{"y":2}}})"},
    {"headers replace any spelling and keep the overlay's",
     R"({"extra_headers":{"Authorization":"old","X-Trace":"t"}})",
     R"({"extra_headers":{"authorization":"new"}})",
     R"({"extra_headers":{"X-Trace":"t","authorization":"new"}})"},
    {"the later spelling of one name in the overlay wins",
     R"({"extra_headers":{"x-key":"base"}})",
     R"({"extra_headers":{"X-KEY":"upper","x-key":"lower","X-Key":"mixed"}})",
     R"({"extra_headers":{"x-key":"lower"}})"},
    {"provider blocks merge field by field",
     R"({"provider_settings":{"openai_responses":{"store":true,"include":["a"]},
         "anthropic":{"betas":["x"],"metadata":{"a":1}}}})",
     R"({"provider_settings":{"openai_responses":{"user":"u","include":[]},
         "anthropic":{"betas":["y"],"metadata":{"b":2}}}})",
     R"({"provider_settings":{"openai_responses":{"store":true,"user":"u","include":["a"]},
         "anthropic":{"betas":["y"],"metadata":{"b":2}}}})"},
    {"an empty overlay block makes an absent block present",
     R"({"provider_settings":{"google":{"logprobs":3}}})",
     R"({"provider_settings":{"google":{},"openai_chat":{}}})",
     R"({"provider_settings":{"google":{"logprobs":3},"openai_chat":{}}})"},
    {"gateway headers always merge ignoring case",
     R"({"provider_settings":{"gateway":{"x_session_id":"a","extra_headers":{"X-Id":"1","Y":"2"}}}})",
     R"({"provider_settings":{"gateway":{"extra_headers":{"x-id":"3"}}}})",
     R"({"provider_settings":{"gateway":{"x_session_id":"a","extra_headers":{"Y":"2","x-id":"3"}}}})"},
    {"block prompt-cache options are taken whole",
     R"({"provider_settings":{"openai_chat":{"prompt_cache_options":{"mode":"explicit","ttl":"30m"}}}})",
     R"({"provider_settings":{"openai_chat":{"prompt_cache_options":{"mode":"implicit"}}}})",
     R"({"provider_settings":{"openai_chat":{"prompt_cache_options":{"mode":"implicit"}}}})"},
};

TEST(SettingsMerge, Table) {
  for (const auto& c : kMergeCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_json(read_settings(c.base).merge(read_settings(c.overlay))), Json::parse(c.expected));
  }
}

TEST(SettingsMerge, OverlayHeadersCaseInsensitive) {
  const HeaderMap base{{"Content-Type", "a"}, {"CONTENT-TYPE", "b"}, {"Accept", "c"}};
  EXPECT_EQ(overlay_headers_case_insensitive(base, {{"content-type", "d"}}),
            (HeaderMap{{"Accept", "c"}, {"content-type", "d"}}));
  EXPECT_EQ(overlay_headers_case_insensitive(base, {}), base);
}

TEST(SettingsMerge, OverlayVec) {
  EXPECT_EQ(overlay_vec({"a", "b"}, {}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(overlay_vec({"a"}, {"c"}), (std::vector<std::string>{"c"}));
}

TEST(DerivedKeys, PromptCacheKey) {
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {"", std::nullopt},
      {" \t\n ", std::nullopt},
      {"\u3000", std::nullopt},
      {"  session-1.a_b  ", "qv_session-1.a_b"},
      {"a b/c", "qv_a_b_c"},
      {"caf\u00e9!", "qv_caf__"},
      {"\u00a0x\u00a0", "qv_x"},
      {std::string(100, 'k'), "qv_" + std::string(61, 'k')},
      {std::string(60, 'k') + "\u00e9\u00e9", "qv_" + std::string(60, 'k') + "_"},
  };
  for (const auto& [value, key] : table) {
    EXPECT_EQ(format_openai_prompt_cache_key(value), key) << value;
  }
}

TEST(DerivedKeys, NormalizedOpenAiModelName) {
  const std::pair<const char*, const char*> table[] = {
      {"gpt-5", "gpt-5"},
      {"  OpenAI:GPT-5-Mini ", "gpt-5-mini"},
      {"openrouter/openai/GPT-4o", "gpt-4o"},
      {"azure:deployments/gpt-4.1", "gpt-4.1"},
      {"a/b:c", "c"},
      {"trailing/", ""},
  };
  for (const auto& [name, normalized] : table) {
    EXPECT_EQ(normalized_openai_model_name(name), normalized) << name;
  }
}

TEST(DerivedKeys, CanonicalCodexRoutingId) {
  EXPECT_EQ(canonical_codex_routing_id(""), "");
  EXPECT_EQ(canonical_codex_routing_id("conv_ABC:123-x.y"), "conv_ABC:123-x.y");
  EXPECT_EQ(canonical_codex_routing_id(std::string(64, 'a')), std::string(64, 'a'));
  // The first 61 hex digits of the values' SHA-256 digests.
  EXPECT_EQ(canonical_codex_routing_id("has space"),
            "qv_47b5c36fc0b017ba576f10f988d0cbcbc78256dab5de0e4689980898e7c71");
  EXPECT_EQ(canonical_codex_routing_id(std::string(65, 'a')),
            "qv_635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0");
}

}  // namespace
}  // namespace quorvantis::model
