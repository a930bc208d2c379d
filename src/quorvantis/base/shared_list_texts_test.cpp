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
