#include "quorvantis/base/shared_list.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// A list built with room to spare, so appends by its longest holder can stay in place.
List roomy(std::initializer_list<const char*> elements, std::size_t capacity = 8) {
  std::vector<std::string> vector;
  vector.reserve(capacity);
  for (const char* element : elements) vector.emplace_back(element);
  return List(std::move(vector));
}

TEST(SharedList, CopiesOfDifferentLengthsShareTheirCommonElements) {
  List longest = roomy({"a", "b"});
  const List shorter = longest;
  longest.push_back("c");
  EXPECT_EQ(longest.data(), shorter.data());  // appended in place, past the shorter copy's end
  EXPECT_EQ(shorter, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(longest, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(longest.shares(shorter));
  EXPECT_NE(longest, shorter);

  // A shorter copy that appends copies its own elements and leaves the longer one alone.
  List branch = shorter;
  branch.push_back("x");
  EXPECT_NE(branch.data(), longest.data());
  EXPECT_EQ(branch, (std::vector<std::string>{"a", "b", "x"}));
  EXPECT_EQ(longest, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(shorter, (std::vector<std::string>{"a", "b"}));

  // Of two copies of the same length, the first to append extends the store and the other copies.
  List first = longest;
  List second = longest;
  first.push_back("d");
  second.push_back("e");
  EXPECT_EQ(first.data(), longest.data());
  EXPECT_NE(second.data(), longest.data());
  EXPECT_EQ(first, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(second, (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(longest.size(), 3u);
}

TEST(SharedList, TheLongestHolderGrowsBeyondTheCapacityWithoutChangingEarlierCopies) {
  List list = roomy({}, 1);
  std::vector<List> snapshots;
  std::vector<const std::string*> stores;
  for (int i = 0; i < 100; ++i) {
    snapshots.push_back(list);
    list.push_back(std::to_string(i));
    if (stores.empty() || stores.back() != list.data()) stores.push_back(list.data());
  }
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    ASSERT_EQ(snapshots[i].size(), i);
    for (std::size_t j = 0; j < i; ++j) EXPECT_EQ(snapshots[i][j], std::to_string(j));
  }
  // Each full store is copied into one of twice its capacity: a handful of copies for 100 appends.
  EXPECT_LE(stores.size(), 8u);
}

TEST(SharedList, ChangesOtherThanAppendsByTheLongestCopyFirst) {
  List original = roomy({"a", "b", "c"});
  List copy = original;
  copy.mutate()[0] = "z";
  EXPECT_NE(copy.data(), original.data());
  EXPECT_EQ(original, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(copy, (std::vector<std::string>{"z", "b", "c"}));

  // The sole holder of a store shorter than the store drops the elements past its end, in place.
  List longer = original;
  longer.push_back("d");
  const auto* store = original.data();
  longer = List();
  original.mutate().push_back("e");
  EXPECT_EQ(original.data(), store);
  EXPECT_EQ(original, (std::vector<std::string>{"a", "b", "c", "e"}));

  // Copies made after a change see the changed list; the changer then appends in place again.
  const List after = original;
  original.push_back("f");
  EXPECT_EQ(original.data(), after.data());
  EXPECT_EQ(after, (std::vector<std::string>{"a", "b", "c", "e"}));
  EXPECT_EQ(original, (std::vector<std::string>{"a", "b", "c", "e", "f"}));
  copy = after;
  copy.mutate().back() = "y";
  EXPECT_EQ(after.back(), "e");
  EXPECT_EQ(original[3], "e");
}

TEST(SharedList, LentListsStopAppendsInPlaceUntilTheyAreLetGo) {
  List list = roomy({"a"});
  auto lent = list.shared();
  EXPECT_EQ(lent->data(), list.data());  // lent without copying
  List copy = list;
  copy.push_back("b");
  EXPECT_NE(copy.data(), list.data());
  EXPECT_EQ(*lent, (std::vector<std::string>{"a"}));
  lent.reset();
  list.push_back("c");
  EXPECT_EQ(list, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(copy, (std::vector<std::string>{"a", "b"}));

  // A shorter copy lends a copy of its own elements.
  const List shorter = list;
  list.push_back("d");
  EXPECT_EQ(*shorter.shared(), (std::vector<std::string>{"a", "c"}));

  // A copy of a list changed in place lends the store it shares without copying; while it is lent,
  // the changer appends to a copy of its own.
  List changed = roomy({"a"});
  changed.mutate()[0] = "x";
  const List copy_of_changed = changed;
  auto lent_changed = copy_of_changed.shared();
  EXPECT_EQ(lent_changed->data(), changed.data());
  changed.push_back("y");
  EXPECT_NE(changed.data(), copy_of_changed.data());
  EXPECT_EQ(*lent_changed, (std::vector<std::string>{"x"}));
  EXPECT_EQ(changed, (std::vector<std::string>{"x", "y"}));
}

TEST(SharedList, AFailedAppendLeavesTheListAsItWas) {
  List list = roomy({"a"});
  const List copy = list;
  EXPECT_THROW(list.emplace_back(std::string::npos, 'x'), std::length_error);
  EXPECT_EQ(list, (std::vector<std::string>{"a"}));
  list.push_back("b");
  EXPECT_EQ(list.data(), copy.data());  // the slot it failed to fill is free again
  EXPECT_EQ(list, (std::vector<std::string>{"a", "b"}));
}

TEST(SharedList, ReadersOnOtherThreadsReadTheirCopiesWhileTheOwnerAppends) {
  constexpr int kAppends = 2000;
  List owner = roomy({}, 16);
  std::mutex mutex;
  List published;
  std::atomic<bool> done{false};
  const auto read = [&] {
    std::size_t checked = 0;
    while (!done.load(std::memory_order_acquire) || checked < static_cast<std::size_t>(kAppends)) {
      List copy;
      {
        std::lock_guard lock(mutex);
        copy = published;
      }
      for (std::size_t i = 0; i < copy.size(); ++i) {
        if (copy[i] != std::to_string(i)) ADD_FAILURE() << "element " << i << " reads " << copy[i];
      }
      checked = copy.size();
      // A reader's own append never disturbs the owner's list.
      copy.push_back("reader");
    }
  };
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) readers.emplace_back(read);
  for (int i = 0; i < kAppends; ++i) {
    owner.push_back(std::to_string(i));
    std::lock_guard lock(mutex);
    published = owner;
  }
  done.store(true, std::memory_order_release);
  for (auto& reader : readers) reader.join();
  ASSERT_EQ(owner.size(), static_cast<std::size_t>(kAppends));
  for (int i = 0; i < kAppends; ++i) EXPECT_EQ(owner[static_cast<std::size_t>(i)], std::to_string(i));
}

TEST(SharedList, CodecWritesAndReadsTheList) {
  const List list{"a", "b"};
  EXPECT_EQ(to_json_text(list), R"(["a","b"])");
  EXPECT_EQ(from_json_text<List>(R"(["a","b"])").value(), list);
  EXPECT_EQ(from_json_text<List>("{}").error().display(), "invalid type: map, expected a sequence");
}

}  // namespace
}  // namespace quorvantis::base
