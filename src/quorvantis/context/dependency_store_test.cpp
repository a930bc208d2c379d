#include "quorvantis/context/dependency_store.hpp"

#include <gtest/gtest.h>

namespace quorvantis::context {
namespace {

struct Service {
  std::string label;
};
struct Other {
  int n = 0;
};
struct Keyed {
  static constexpr std::string_view kDependencyKey = "quorvantis_test::keyed::Keyed";
};

std::string label_of(const DependencyStore& store) {
  auto found = store.get<Service>();
  return found ? found->label : "<absent>";
}

TEST(DependencyStore, TypeKeyIsTheQualifiedName) {
  EXPECT_EQ(dependency_key<Service>(), "quorvantis::context::(anonymous namespace)::Service");
  EXPECT_EQ(dependency_key<DependencyStore>(), "quorvantis::context::DependencyStore");
  // A type that names its own key is filed under it.
  EXPECT_EQ(dependency_key<Keyed>(), "quorvantis_test::keyed::Keyed");
  DependencyStore store;
  store.insert(Keyed{});
  EXPECT_TRUE(store.contains("quorvantis_test::keyed::Keyed"));
  EXPECT_NE(store.get<Keyed>(), nullptr);
}

TEST(DependencyStore, GetOfUnknownTypeIsAbsent) {
  DependencyStore store;
  EXPECT_EQ(store.get<Service>(), nullptr);
  store.insert(Other{1});
  EXPECT_EQ(store.get<Service>(), nullptr);
  EXPECT_EQ(store.get<Other>()->n, 1);
  EXPECT_TRUE(store.contains(dependency_key<Other>()));
}

// Each case runs a list of steps and checks which value `get<Service>` finds afterwards.
struct Step {
  enum Op { kService, kOther } op;
  std::string name;
  std::string label;
};

struct ReindexCase {
  std::string title;
  std::vector<Step> steps;
  std::string expected;
};

TEST(DependencyStore, RegistrationReindexRules) {
  const std::vector<ReindexCase> cases = {
      {"later name wins", {{Step::kService, "a", "A"}, {Step::kService, "b", "B"}}, "B"},
      {"replacing the indexed holder falls back to the first other holder",
       {{Step::kService, "a", "A"}, {Step::kService, "b", "B"}, {Step::kOther, "b", ""}},
       "A"},
      {"replacing a holder the index does not name leaves the index",
       {{Step::kService, "a", "A"}, {Step::kService, "b", "B"}, {Step::kOther, "a", ""}},
       "B"},
      {"same type under the same name replaces the value",
       {{Step::kService, "a", "A"}, {Step::kService, "a", "A2"}},
       "A2"},
      {"only holder replaced by another type",
       {{Step::kService, "a", "A"}, {Step::kOther, "a", ""}},
       "<absent>"},
      {"fallback takes the first holder in name order",
       {{Step::kService, "c", "C"},
        {Step::kService, "b", "B"},
        {Step::kService, "z", "Z"},
        {Step::kOther, "z", ""}},
       "B"},
  };
  for (const auto& c : cases) {
    DependencyStore store;
    for (const auto& step : c.steps) {
      if (step.op == Step::kService) {
        store.insert_named(step.name, Service{step.label});
      } else {
        store.insert_named(step.name, Other{});
      }
    }
    EXPECT_EQ(label_of(store), c.expected) << c.title;
  }
}

TEST(DependencyStore, InsertArcSharesTheObject) {
  DependencyStore store;
  auto shared = std::make_shared<Service>(Service{"before"});
  store.insert_arc(shared);
  DependencyStore copy = store;
  shared->label = "after";
  EXPECT_EQ(store.get<Service>().get(), shared.get());
  EXPECT_EQ(label_of(copy), "after");
  EXPECT_TRUE(store.contains(dependency_key<Service>()));
}

TEST(DependencyStore, CopiesChangeApart) {
  DependencyStore store;
  store.insert(Service{"original"});
  DependencyStore copy = store;
  DependencyStore extended = store;
  copy.insert(Service{"copy"});
  copy.insert(Other{1});
  DependencyStore other;
  other.insert_named("x", Other{2});
  extended.extend(other);
  EXPECT_EQ(label_of(store), "original");
  EXPECT_EQ(store.get<Other>(), nullptr);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(label_of(copy), "copy");
  EXPECT_EQ(copy.get<Other>()->n, 1);
  EXPECT_EQ(extended.get<Other>()->n, 2);
  EXPECT_EQ(other.size(), 1u);
}

TEST(DependencyStore, ReplacedValueStaysAliveForItsHolders) {
  DependencyStore store;
  store.insert(Service{"first"});
  auto held = store.get<Service>();
  store.insert(Service{"second"});
  EXPECT_EQ(held->label, "first");
  EXPECT_EQ(label_of(store), "second");
}

TEST(DependencyStore, ExtendDoesNotSearchForAnotherHolder) {
  DependencyStore store;
  store.insert_named("a", Service{"A"});
  store.insert_named("b", Service{"B"});
  DependencyStore other;
  other.insert_named("b", Other{7});
  store.extend(other);
  EXPECT_EQ(store.get<Service>(), nullptr);
  EXPECT_EQ(store.get<Other>()->n, 7);
  EXPECT_TRUE(store.contains("a"));
}

TEST(DependencyStore, ExtendTakesTheOtherStoresIndex) {
  DependencyStore store;
  store.insert_named("m", Service{"M"});
  DependencyStore other;
  other.insert_named("z", Service{"Z"});
  other.insert_named("a", Service{"A"});  // indexed in `other`, though "z" sorts last
  store.extend(other);
  EXPECT_EQ(label_of(store), "A");
  EXPECT_EQ(store.size(), 3u);

  store.extend(DependencyStore{});
  EXPECT_EQ(label_of(store), "A");
  EXPECT_EQ(store.size(), 3u);
}

TEST(DependencyStore, SubsetRebuildsTheIndex) {
  DependencyStore store;
  store.insert_named("a", Service{"A"});
  store.insert_named("b", Service{"B"});
  store.insert_named("c", Service{"C"});  // indexed
  store.insert_named("x", Other{3});

  EXPECT_EQ(store.subset({}).size(), 0u);

  DependencyStore kept = store.subset({"a", "b", "missing"});
  EXPECT_EQ(kept.size(), 2u);
  EXPECT_EQ(label_of(kept), "B");  // last surviving holder in name order
  EXPECT_EQ(kept.get<Other>(), nullptr);

  EXPECT_EQ(label_of(store), "C");
  EXPECT_EQ(store.size(), 4u);

  // The receiving store's choice wins over name order when its holder survives.
  store.insert_named("a", Service{"A2"});
  EXPECT_EQ(label_of(store.subset({"a", "b"})), "A2");
}

}  // namespace
}  // namespace quorvantis::context
