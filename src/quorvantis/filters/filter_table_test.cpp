#include "quorvantis/filters/filter_table.hpp"

#include <algorithm>
#include <random>

#include <gtest/gtest.h>

#include "quorvantis/runtime/capabilities/capability_ordering.hpp"

namespace quorvantis::filters {
namespace {

TEST(FilterTable, OrderingNamesThePredecessor) {
  struct Case {
    const char* name;
    runtime::CapabilityOrdering ordering;
  };
  const std::vector<Case> cases = {
      {"geometry_media", {}},
      {"unknown", {}},
      {"Tool_args", {}},
      {"", {}},
      {"tool_args", {.after = {"quorvantis.filter.media_upload"}, .before = {}}},
      {"reasoning_normalize", {.after = {"quorvantis.filter.geometry_media"}, .before = {}}},
      {"system_prompt", {.after = {"quorvantis.filter.runtime_context"}, .before = {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_capability_ordering(c.name), c.ordering);
  }
  EXPECT_EQ(filter_capability_id("compact"), "quorvantis.filter.compact");
}

// A filter as the run sees it: only its identity and ordering matter here.
class TableFilter : public runtime::AgentCapability {
 public:
  explicit TableFilter(runtime::CapabilitySpec spec) : spec_(std::move(spec)) {}
  runtime::CapabilitySpec spec() const override { return spec_; }

 private:
  runtime::CapabilitySpec spec_;
};

TEST(FilterTable, ResolvesToTableOrderWhateverTheRegistration) {
  std::vector<runtime::CapabilityPtr> filters;
  for (auto name : kFilterNames) {
    filters.push_back(std::make_shared<TableFilter>(
        runtime::CapabilitySpec(filter_capability_id(name)).with_ordering(filter_capability_ordering(name))));
  }
  std::mt19937 shuffle_source(113);
  for (int round = 0; round < 5; ++round) {
    std::ranges::shuffle(filters, shuffle_source);
    std::vector<runtime::CapabilityPtr> registered{std::make_shared<TableFilter>(runtime::CapabilitySpec("first"))};
    registered.insert(registered.end(), filters.begin(), filters.end());
    registered.push_back(std::make_shared<TableFilter>(runtime::CapabilitySpec("last")));

    auto resolved = runtime::resolve_capability_order(registered);
    ASSERT_TRUE(resolved) << resolved.error().display();
    std::vector<std::string> filter_ids;
    for (const auto& capability : *resolved) {
      auto id = capability->spec().id;
      if (id != "first" && id != "last") filter_ids.push_back(id);
    }
    std::vector<std::string> expected;
    for (auto name : kFilterNames) expected.push_back("quorvantis.filter." + std::string(name));
    EXPECT_EQ(filter_ids, expected);
  }
}

}  // namespace
}  // namespace quorvantis::filters
