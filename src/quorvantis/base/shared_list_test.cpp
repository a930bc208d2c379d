#include "quorvantis/base/shared_list.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorvantis/base/record.hpp"

namespace quorvantis::base {
namespace {

using List = SharedList<std::string>;

TEST(SharedList, CopiesShareUntilOneChanges) {
  List original{"a", "b"};
  List copy = original;
  EXPECT_EQ(copy.data(), original.data());

  copy.push_back("c");
  EXPECT_NE(copy.data(), original.data());
  EXPECT_EQ(original, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(copy, (std::vector<std::string>{"a", "b", "c"}));

  // The sole holder changes its list in place.
  const auto* before = copy.data();
  copy.mutate().back() = "z";
  EXPECT_EQ(copy.data(), before);
  EXPECT_EQ(copy.back(), "z");
}

TEST(SharedList, SnapshotsAndAdoptedListsAreNeverWrittenThrough) {
  List history{"one"};
  const auto snapshot = history.shared();
  history.push_back("two");
  EXPECT_EQ(*snapshot, (std::vector<std::string>{"one"}));

  // A list adopted from others is copied before its first change, even when no one else holds it.
  auto adopted_source = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"x"});
  List adopted(adopted_source);
  adopted_source.reset();
  adopted.push_back("y");
  EXPECT_EQ(adopted, (std::vector<std::string>{"x", "y"}));

  List list{"a", "bb", "c"};
  const auto* unchanged = list.data();
  List other = list;
  EXPECT_EQ(erase_if(list, [](const std::string& s) { return s.empty(); }), 0u);
  EXPECT_EQ(list.data(), unchanged);  // nothing matched: still shared
  EXPECT_EQ(erase_if(list, [](const std::string& s) { return s.size() == 1; }), 2u);
  EXPECT_EQ(list, (std::vector<std::string>{"bb"}));
  EXPECT_EQ(other.size(), 3u);

  List moved_from{"m"};
  List target = std::move(moved_from);
  EXPECT_TRUE(moved_from.empty());  // NOLINT(bugprone-use-after-move): reads as empty
  EXPECT_NE(moved_from.shared(), nullptr);
}

TEST(SharedList, CodecWritesAndReadsTheList) {
  const List list{"a", "b"};
  EXPECT_EQ(to_json_text(list), R"(["a","b"])");
  EXPECT_EQ(from_json_text<List>(R"(["a","b"])").value(), list);
  EXPECT_EQ(from_json_text<List>("{}").error().display(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace quorvantis::base
