#include "quorvantis/base/shared_list_texts.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorvantis::base {

// An element whose writing fails when poisoned.
struct TextItem {
  std::string text;
  bool poisoned = false;
  bool operator==(const TextItem&) const = default;
};

template <>
struct Codec<TextItem> {
  static void write(Writer& w, const TextItem& item) {
    if (item.poisoned) w.fail("no form for " + item.text);
    w.begin_object();
    w.key("text");
    w.value(item.text);
    w.end_object();
  }
};

namespace shared_list_texts_test {
namespace {

using List = SharedList<TextItem>;

struct Written {
  std::string text;
  std::optional<std::string> failure;
  bool operator==(const Written&) const = default;
};

Written plain(const List& list) {
  Writer w;
  write_array<TextItem>(w, list.get());
  return {w.take(), w.failure()};
}

Written through(SharedListTexts<TextItem>& texts, const List& list) {
  Writer w;
  texts.write(w, list);
  return {w.take(), w.failure()};
}

// Each step changes the lists, then both are written through the kept texts: always what the
// plain writer writes, however the lists share their elements.
TEST(SharedListTexts, WritesWhatThePlainWriterWrites) {
  struct Step {
    std::string name;
    std::function<void(List& list, List& other)> change;
  };
  const std::vector<Step> steps{
      {"first write", [](List&, List&) {}},
      {"appended in place", [](List& list, List& other) {
         other = list;
         list.push_back({"c"});
       }},
      {"written again", [](List&, List&) {}},
      {"the sole holder changes an element",
       [](List& list, List& other) {
         other = List();
         list.mutate()[0].text = "changed";
       }},
      {"a copy changed", [](List& list, List& other) {
         other = list;
         other.mutate()[1].text = "copied";
       }},
      {"an element without a form", [](List& list, List&) { list.push_back({"bad", true}); }},
      {"after it", [](List& list, List&) { list.push_back({"d"}); }},
      {"emptied", [](List& list, List& other) {
         list.clear();
         other = List{{"\"quoted\""}};
       }},
  };
  for (const std::size_t capacity : {std::size_t{1}, std::size_t{4}}) {
    SharedListTexts<TextItem> texts(capacity);
    List list{{"a"}, {"b"}};
    List other{{"x"}};
    for (const auto& step : steps) {
      SCOPED_TRACE(step.name + " keeping " + std::to_string(capacity));
      step.change(list, other);
      EXPECT_EQ(through(texts, list), plain(list));
      EXPECT_EQ(through(texts, other), plain(other));
    }
  }
}

// A list in storage of its own takes the texts kept for the same elements elsewhere, up to the
// first element that is not exactly the one written.
TEST(SharedListTexts, AListInOtherStorageTakesTheTextsOfTheSameElements) {
  std::vector<std::string> anew;
  SharedListTexts<TextItem> texts(8, [&](const TextItem& item, std::string_view) { anew.push_back(item.text); });
  List list{{"a"}, {"b"}, {"c"}};
  (void)through(texts, list);
  ASSERT_EQ(anew, (std::vector<std::string>{"a", "b", "c"}));

  struct Case {
    std::string name;
    std::function<List(const List&)> rebuild;
    std::vector<std::string> anew;
  };
  const std::vector<Case> cases{
      {"copied into new storage and extended",
       [](const List& l) {
         std::vector<TextItem> copy(l.begin(), l.end());
         copy.push_back({"d"});
         return List(std::move(copy));
       },
       {"d"}},
      {"an element changed", [](const List& l) {
         std::vector<TextItem> copy(l.begin(), l.end());
         copy[1].text = "changed";
         return List(std::move(copy));
       },
       {"changed", "c"}},
      {"a shorter copy", [](const List& l) { return List(std::vector<TextItem>(l.begin(), l.begin() + 2)); }, {}},
      {"other elements", [](const List&) { return List{{"x"}, {"b"}}; }, {"x", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const List rebuilt = c.rebuild(list);
    ASSERT_NE(rebuilt.data(), list.data());
    anew.clear();
    EXPECT_EQ(through(texts, rebuilt), plain(rebuilt));
    EXPECT_EQ(anew, c.anew);
    // Kept for its own storage now.
    anew.clear();
    EXPECT_EQ(through(texts, rebuilt), plain(rebuilt));
    EXPECT_TRUE(anew.empty());
  }

  // Grown past its storage by appends: only the elements appended are written anew.
  anew.clear();
  const TextItem* before = list.data();
  std::vector<std::string> appended;
  for (int i = 0; list.data() == before; ++i) {
    appended.push_back("more " + std::to_string(i));
    list.push_back({appended.back()});
  }
  EXPECT_EQ(through(texts, list), plain(list));
  EXPECT_EQ(anew, appended);
}

// The texts kept stay within their bytes: the oldest lists' go first, and a list whose texts pass
// the bytes alone is kept alone, until the next list comes.
TEST(SharedListTexts, KeepsTextsWithinItsBytes) {
  std::vector<std::string> anew;
  // Each text is {"text":"..."}: 11 bytes and the element's own.
  SharedListTexts<TextItem> texts(8, [&](const TextItem& item, std::string_view) { anew.push_back(item.text); }, 40);
  const List first{{"aaaa"}, {"bbbb"}};    // 30 bytes of texts
  const List second{{"cccc"}};             // 15
  const List large{{std::string(40, 'x')}};  // 51
  (void)through(texts, first);
  EXPECT_EQ(texts.bytes(), 30u);
  anew.clear();
  (void)through(texts, first);
  EXPECT_TRUE(anew.empty());
  // Both would pass the bytes: the older goes.
  (void)through(texts, second);
  EXPECT_EQ(texts.bytes(), 15u);
  anew.clear();
  (void)through(texts, first);
  EXPECT_EQ(anew, (std::vector<std::string>{"aaaa", "bbbb"}));
  anew.clear();
  EXPECT_EQ(through(texts, large), plain(large));
  EXPECT_EQ(anew, (std::vector<std::string>{std::string(40, 'x')}));
  EXPECT_EQ(texts.bytes(), 51u);
  anew.clear();
  EXPECT_EQ(through(texts, large), plain(large));
  EXPECT_TRUE(anew.empty());
  // The next list takes its place.
  (void)through(texts, second);
  EXPECT_EQ(texts.bytes(), 15u);
  anew.clear();
  EXPECT_EQ(through(texts, large), plain(large));
  EXPECT_EQ(anew, (std::vector<std::string>{std::string(40, 'x')}));
}

TEST(SharedListTexts, ATreeIsBuiltAsThePlainWriterBuildsIt) {
  SharedListTexts<TextItem> texts(2);
  const List list{{"a"}, {"b"}};
  (void)through(texts, list);
  Json built;
  Writer tree(built);
  texts.write(tree, list);
  Json expected;
  Writer plain_tree(expected);
  write_array<TextItem>(plain_tree, list.get());
  EXPECT_EQ(built, expected);
}

TEST(SharedListTexts, ThreadsWritingTheListAtOnce) {
  SharedListTexts<TextItem> texts(2);
  List list{{"a"}};
  for (int i = 0; i < 64; ++i) list.push_back({"item " + std::to_string(i)});
  const auto expected = plain(list);
  std::vector<std::thread> threads;
  std::vector<Written> written(4);
  for (std::size_t t = 0; t < written.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) written[t] = through(texts, list);
    });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& one : written) EXPECT_EQ(one, expected);
}

}  // namespace
}  // namespace shared_list_texts_test
}  // namespace quorvantis::base
