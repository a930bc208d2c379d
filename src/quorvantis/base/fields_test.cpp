#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quorvantis::base {
namespace {

struct JsonHolder {
  Json value;
  bool operator==(const JsonHolder&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(field("value", &JsonHolder::value)); }
};

// `late` stands for a field added to the list later: nothing below names it except the checks.
struct FieldsSample {
  std::string name;
  std::vector<std::string> tags;
  Json extra;
  std::optional<JsonHolder> inner;
  std::map<std::string, Json> by_key;
  std::optional<std::string> late;

  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(field("name", &FieldsSample::name),
                           field("tags", &FieldsSample::tags).defaulted().skip_if_empty(),
                           field("extra", &FieldsSample::extra).defaulted().skip_if_empty(),
                           field("inner", &FieldsSample::inner),
                           field("by_key", &FieldsSample::by_key).defaulted().skip_if_empty(),
                           field("late", &FieldsSample::late));
  }
};

FieldsSample sample() {
  return FieldsSample{.name = "a",
                      .tags = {"x"},
                      .extra = Json{{"n", 1}},
                      .inner = JsonHolder{Json::array({1, 2})},
                      .by_key = {{"k", Json(1)}},
                      .late = "here"};
}

TEST(ExactEqualRecords, NumberKindsDifferAtAnyDepth) {
  struct Case {
    std::string name;
    void (*change)(FieldsSample&);
    bool equal;
  };
  const std::vector<Case> cases = {
      {"same", [](FieldsSample&) {}, true},
      {"top-level JSON 1 to 1.0", [](FieldsSample& s) { s.extra["n"] = 1.0; }, false},
      {"JSON inside an optional record", [](FieldsSample& s) { s.inner->value[0] = 1.0; }, false},
      {"JSON inside a map", [](FieldsSample& s) { s.by_key["k"] = 1.0; }, false},
      {"unsigned and signed 1 are one number", [](FieldsSample& s) { s.extra["n"] = 1u; }, true},
      {"the late field", [](FieldsSample& s) { s.late.reset(); }, false},
      {"a list element", [](FieldsSample& s) { s.tags.push_back("y"); }, false},
  };
  for (const auto& c : cases) {
    FieldsSample changed = sample();
    c.change(changed);
    EXPECT_EQ(exact_equal(sample(), changed), c.equal) << c.name;
  }
  // Wrapped in containers and variants too.
  using Either = std::variant<JsonHolder, std::string>;
  EXPECT_FALSE(
      exact_equal(std::vector<Either>{JsonHolder{Json(1)}}, std::vector<Either>{JsonHolder{Json(1.0)}}));
  EXPECT_FALSE(exact_equal(Either{JsonHolder{}}, Either{std::string()}));
  EXPECT_TRUE(exact_equal(std::optional<JsonHolder>(), std::optional<JsonHolder>()));
}

TEST(FieldLists, DiffMergeAndOverlayCoverEveryListedField) {
  const FieldsSample before = sample();
  FieldsSample after = before;
  after.extra["n"] = 1.0;
  after.late = "moved";
  after.tags.push_back("y");
  EXPECT_EQ(changed_fields(before, after), (std::vector<std::string_view>{"tags", "extra", "late"}));

  // Three-way: the target's own change to `name` stays; lists are unioned by the override.
  FieldsSample target = before;
  target.name = "renamed meanwhile";
  target.tags = {"x", "z"};
  merge_changed_fields(target, before, after,
                       Overloaded{[](std::vector<std::string>& list, const std::vector<std::string>&,
                                     const std::vector<std::string>& now) {
                                    for (const auto& tag : now) {
                                      if (std::find(list.begin(), list.end(), tag) == list.end()) list.push_back(tag);
                                    }
                                  },
                                  TakeIfChanged{}});
  EXPECT_EQ(target.name, "renamed meanwhile");
  EXPECT_EQ(target.tags, (std::vector<std::string>{"x", "z", "y"}));
  EXPECT_TRUE(target.extra["n"].is_number_float());
  EXPECT_EQ(target.late, "moved");

  // Two-way: a set optional wins, everything else keeps the base.
  FieldsSample overlay;
  overlay.late = "over";
  const FieldsSample laid = overlay_fields(before, overlay,
                                     Overloaded{[]<class T>(const std::optional<T>& under, const std::optional<T>& over) {
                                                  return over ? over : under;
                                                },
                                                [](const auto& under, const auto&) { return under; }});
  EXPECT_EQ(laid.late, "over");
  EXPECT_TRUE(exact_equal(laid.inner, before.inner));
  EXPECT_EQ(laid.name, "a");

  // Persisted by the record codec from the same list.
  EXPECT_EQ(to_json_text(after),
            R"({"name":"a","tags":["x","y"],"extra":{"n":1.0},"inner":{"value":[1,2]},"by_key":{"k":1},"late":"moved"})");
  auto read = from_json_text<FieldsSample>(to_json_text(after));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(exact_equal(*read, after));
}

}  // namespace
}  // namespace quorvantis::base
