#include "quorvantis/runtime/history/history_sanitize.hpp"

#include <gtest/gtest.h>

namespace quorvantis::runtime {
namespace {

// A compact notation of a history: "R[...]" requests, "A[...]" responses; parts are "u" (user
// prompt), "r:<id>" (tool return), "t:<id>" (retry prompt naming a call), "t" (general retry
// prompt), "x:<id>" (return marked truncated by retry recovery), "c:<id>" (tool call), "p:<id>"
// (provider tool call), "s:<text>" (text), "e" (empty text).
model::ModelMessage parse(const std::string& spec) {
  const bool request = spec[0] == 'R';
  std::vector<std::string> parts;
  std::string body = spec.substr(2, spec.size() - 3);
  std::size_t start = 0;
  while (start < body.size()) {
    auto end = body.find(' ', start);
    if (end == std::string::npos) end = body.size();
    parts.push_back(body.substr(start, end - start));
    start = end + 1;
  }
  if (request) {
    model::ModelRequest out;
    for (const auto& p : parts) {
      const auto arg = p.size() > 2 ? p.substr(2) : "";
      if (p == "u") {
        out.parts.emplace_back(model::UserPromptPart{{model::TextContent{"hi"}}});
      } else if (p[0] == 'r' || p[0] == 'x') {
        model::ToolReturnPart result;
        result.tool_call_id = arg;
        if (p[0] == 'x') result.metadata["quorvantis_retry_recovery_truncated"] = true;
        out.parts.emplace_back(result);
      } else if (p[0] == 't') {
        model::RetryPromptPart retry{"again"};
        if (!arg.empty()) retry.tool_call_id = arg;
        out.parts.emplace_back(retry);
      }
    }
    return out;
  }
  model::ModelResponse out;
  for (const auto& p : parts) {
    const auto arg = p.size() > 2 ? p.substr(2) : "";
    if (p[0] == 'c') out.parts.emplace_back(model::ToolCallPart{arg, "tool", {}});
    if (p[0] == 'p') out.parts.emplace_back(model::ProviderToolCallPart{{arg, "tool", {}}});
    if (p[0] == 's') out.parts.emplace_back(model::TextPart{arg});
    if (p == "e") out.parts.emplace_back(model::TextPart{""});
  }
  return out;
}

std::string show(std::span<const model::ModelMessage> history) {
  std::string out;
  for (const auto& message : history) {
    if (!out.empty()) out += " ";
    if (const auto* request = std::get_if<model::ModelRequest>(&message)) {
      out += "R[";
      std::string parts;
      for (const auto& part : request->parts) {
        if (!parts.empty()) parts += " ";
        if (std::holds_alternative<model::UserPromptPart>(part)) parts += "u";
        if (const auto* r = std::get_if<model::ToolReturnPart>(&part)) parts += "r:" + r->tool_call_id;
        if (const auto* t = std::get_if<model::RetryPromptPart>(&part)) parts += t->tool_call_id ? "t:" + *t->tool_call_id : "t";
      }
      out += parts + "]";
    } else {
      out += "A[";
      std::string parts;
      for (const auto& part : std::get<model::ModelResponse>(message).parts) {
        if (!parts.empty()) parts += " ";
        if (const auto* c = std::get_if<model::ToolCallPart>(&part)) parts += "c:" + c->id;
        if (const auto* c = std::get_if<model::ProviderToolCallPart>(&part)) parts += "p:" + c->call.id;
        if (const auto* s = std::get_if<model::TextPart>(&part)) parts += s->text.empty() ? "e" : "s:" + s->text;
      }
      out += parts + "]";
    }
  }
  return out;
}

// The history sanitized, or a note when the shared-history form disagrees (it first judges whether
// anything needs dropping).
std::string sanitized(const std::vector<std::string>& specs) {
  std::vector<model::ModelMessage> history;
  for (const auto& spec : specs) history.push_back(parse(spec));
  const auto shared = show(sanitize_incomplete_tool_call_history(model::MessageHistory(history)).get());
  const auto plain = show(sanitize_incomplete_tool_call_history(std::move(history)));
  return shared == plain ? plain : "shared form gave " + shared + ", plain " + plain;
}

TEST(SanitizeToolCallHistory, Table) {
  struct Case {
    std::vector<std::string> history;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, ""},
      {{"R[u]", "A[s:ok c:1 c:2]"}, "R[u] A[s:ok]"},
      {{"R[u]", "A[c:1 c:2]"}, "R[u]"},
      {{"R[u]", "A[c:1 c:2]", "R[r:1]"}, "R[u] A[c:1] R[r:1]"},
      {{"R[u]", "A[c:1 p:2]", "R[r:1]", "R[r:2]"}, "R[u] A[c:1 p:2] R[r:1] R[r:2]"},
      {{"R[u]", "A[c:1 c:2]", "R[r:1 u]", "R[r:2]"}, "R[u] A[c:1] R[r:1 u]"},
      {{"R[u]", "A[c:1]", "R[r:1 r:1]"}, "R[u] A[c:1] R[r:1]"},
      {{"R[u r:9]"}, "R[u]"},
      {{"R[x:9]"}, "R[r:9]"},
      {{"R[u]", "A[c:1]", "R[t:1 t]"}, "R[u] R[t]"},
      {{"R[u]", "A[c:1]", "R[t:1 r:1]"}, "R[u] A[c:1] R[t:1 r:1]"},
      {{"R[u]", "A[e s:ok]"}, "R[u] A[s:ok]"},
      {{"R[]", "A[e]", "R[u]"}, "R[u]"},
      {{"R[u]", "A[c:1]", "R[r:1]", "R[t:9]"}, "R[u] A[c:1] R[r:1]"},
      // A call answered only after another response with the same id still counts as answered.
      {{"R[u]", "A[c:1]", "R[u]", "A[c:1]", "R[r:1]"}, "R[u] A[c:1] R[u] A[c:1] R[r:1]"},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& m : c.history) joined += m + " ";
    EXPECT_EQ(sanitized(c.history), c.expected) << joined;
  }
}

// A response of many calls takes the same judgement as a small one; these pass the size at which
// the ids are looked up by hash.
TEST(SanitizeToolCallHistory, WideResponses) {
  // "<kind>:<i>" for each i in [0, n) that `pick` keeps, space-separated.
  const auto parts = [](char kind, int n, auto pick) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      if (!pick(i)) continue;
      if (!out.empty()) out += " ";
      out += std::string(1, kind) + ":" + std::to_string(i);
    }
    return out;
  };
  const auto all = [](int) { return true; };
  const auto even = [](int i) { return i % 2 == 0; };
  const int n = 100;
  const std::string calls = "A[" + parts('c', n, all) + "]";
  std::string reversed;
  for (int i = n - 1; i >= 0; --i) reversed += "r:" + std::to_string(i) + (i > 0 ? " " : "");
  struct Case {
    std::vector<std::string> history;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Every call answered, returns in reverse order of the calls.
      {{"R[u]", calls, "R[" + reversed + "]"}, "R[u] " + calls + " R[" + reversed + "]"},
      // Half answered: the other half of the calls goes.
      {{"R[u]", calls, "R[" + parts('r', n, even) + "]"},
       "R[u] A[" + parts('c', n, even) + "] R[" + parts('r', n, even) + "]"},
      // Returns answering no call of the response, and a second return of one call, go.
      {{"R[u]", calls, "R[" + parts('r', n, all) + " r:500 r:7]"},
       "R[u] " + calls + " R[" + parts('r', n, all) + "]"},
      // A retry prompt naming a call makes the answered ids a set of their own.
      {{"R[u]", calls, "R[" + parts('r', n, even) + " t:3]"},
       "R[u] A[" + parts('c', n, even) + "] R[" + parts('r', n, even) + "]"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitized(c.history), c.expected) << c.history.back().substr(0, 80);
}

}  // namespace
}  // namespace quorvantis::runtime
