#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "quorvantis/base/fields.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/shared_json.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::base {
namespace {

std::string written(const SharedJson& value) {
  Writer writer;
  writer.write(value);
  return writer.take();
}

// An object given by its text: writers take that very text, readers of the value get it read from
// the text once for every copy, and a change is the changed copy's alone.
TEST(SharedJson, AnObjectGivenByItsTextIsWrittenAsThatText) {
  const Json whole = Json{{"a", 1}, {"items", {{{"k", -2.5}}, "x\"y\n"}}, {"z", std::string(2048, 'z')}};
  const SharedJson value = SharedJson::object_text(dump_json(whole));
  EXPECT_TRUE(value.is_object());
  EXPECT_FALSE(value.is_string() || value.is_array() || value.is_null() || value.string_value().has_value());
  EXPECT_EQ(value.text(), dump_json(whole));
  EXPECT_EQ(&value.text(), &SharedJson(value).text());
  EXPECT_EQ(written(value), dump_json(whole));
  EXPECT_TRUE(value.contains("items") && !value.contains("b"));
  EXPECT_EQ(value.size(), 3u);
  const SharedJson copy = value;
  EXPECT_TRUE(exact_equal(copy.get(), whole));
  EXPECT_EQ(&copy.get(), &value.get());

  SharedJson changed = value;
  changed["stream"] = true;
  Json expected = whole;
  expected["stream"] = true;
  EXPECT_EQ(changed.text(), dump_json(expected));
  EXPECT_EQ(value.text(), dump_json(whole));
}

TEST(SharedJson, CopiesShareTheValueUntilOneChanges) {
  SharedJson original = Json{{"rows", {1, 2}}, {"text", std::string(2048, 'x')}};
  SharedJson copy = original;
  EXPECT_TRUE(copy.shares(original));
  EXPECT_EQ(&copy.get(), &original.get());

  copy["rows"].push_back(3);
  EXPECT_FALSE(copy.shares(original));
  EXPECT_EQ(original.get()["rows"], (Json{1, 2}));
  EXPECT_EQ(copy.get()["rows"], (Json{1, 2, 3}));

  // The only holder changes the value in place.
  const Json* place = &copy.get();
  copy.mutate()["more"] = true;
  EXPECT_EQ(&copy.get(), place);
}

TEST(SharedJson, BracesAndTextsBuildWhatTheyBuildForAValue) {
  const std::vector<std::pair<SharedJson, Json>> cases = {
      {SharedJson{"a.md"}, Json::array({"a.md"})},
      {SharedJson{{"k", 1}}, Json{{"k", 1}}},
      {SharedJson("a.md"), Json("a.md")},
      {SharedJson(std::string("t")), Json("t")},
      {SharedJson(), Json()},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_TRUE(exact_equal(value.get(), expected)) << expected.dump();
  }
}

TEST(SharedJson, WritesAsTheValueDoesAndKeepsALargeTextForEveryWriter) {
  const Json plain = Json{{"b", 1.0}, {"a", std::string(4096, 'y')}, {"c", "\n\"é"}};
  SharedJson value = plain;
  Writer reference;
  reference.value(plain);
  EXPECT_EQ(written(value), reference.text());
  // Kept: the second writer and the value's own text are the same bytes.
  const std::string& text = value.text();
  EXPECT_EQ(&value.text(), &text);
  EXPECT_EQ(written(SharedJson(value)), text);

  // Changing the value forgets its text.
  const std::string before = text;
  value["b"] = 2;
  EXPECT_NE(value.text(), before);
  EXPECT_EQ(value.text(), written(value));

  // Small values are written as they stand; the tree form is the value either way.
  for (const SharedJson& small : {SharedJson(7), SharedJson("hi"), SharedJson()}) {
    Writer writer;
    writer.value(small.get());
    EXPECT_EQ(written(small), writer.text());
  }
  EXPECT_TRUE(exact_equal(to_json(value), value.get()));
}

TEST(SharedJson, TextWrittenFromManyThreadsIsOneText) {
  const SharedJson value = Json{{"text", std::string(1 << 16, 'z')}};
  std::vector<const std::string*> seen(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &value.text(); });
  for (auto& thread : threads) thread.join();
  for (const auto* text : seen) EXPECT_EQ(text, seen.front());
}

TEST(SharedJson, EqualityIsByValueAndExactWhereRecordsAreExact) {
  EXPECT_EQ(SharedJson(Json(1)), SharedJson(Json(1)));
  EXPECT_EQ(SharedJson("a"), "a");
  EXPECT_TRUE(exact_equal(SharedJson(Json(1)), SharedJson(Json(1))));
  EXPECT_FALSE(exact_equal(SharedJson(Json(1)), SharedJson(Json(1.0))));
  auto read = from_json<SharedJson>(Json{{"k", {1, "two"}}});
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->get(), (Json{{"k", {1, "two"}}}));
}

TEST(SharedJson, HostSlotGoesWithTheValueItWasSetFor) {
  SharedJson value = Json("payload");
  EXPECT_EQ(SharedJson().host_slot(), nullptr);
  ASSERT_NE(value.host_slot(), nullptr);
  *value.host_slot() = std::make_shared<int>(1);
  SharedJson copy = value;
  EXPECT_EQ(copy.host_slot(), value.host_slot());
  copy.mutate() = "changed";
  EXPECT_EQ(*copy.host_slot(), nullptr);
  EXPECT_NE(*value.host_slot(), nullptr);
  value.mutate() = "changed too";
  EXPECT_EQ(*value.host_slot(), nullptr);
}

// A borrowed text over bytes its owner keeps; the owner's lifetime tells who still holds it.
struct BorrowedText {
  std::shared_ptr<std::string> bytes;
  std::weak_ptr<std::string> watch;
  SharedJson value;
};

BorrowedText borrowed(std::string text) {
  auto bytes = std::make_shared<std::string>(std::move(text));
  SharedJson value = SharedJson::borrowed_text(*bytes, bytes);
  return {bytes, bytes, std::move(value)};
}

TEST(SharedJson, ABorrowedTextIsReadWhereItsOwnerKeepsIt) {
  // Quotes, a control character, non-ASCII text and more than a kept text's length.
  auto [bytes, watch, value] = borrowed("say \"hi\"\n\x01 é " + std::string(4096, 'w'));
  const SharedJson built = Json(*bytes);
  EXPECT_TRUE(value.is_string());
  EXPECT_FALSE(value.is_null() || value.is_object() || value.is_array() || value.empty() || value.contains("k"));
  EXPECT_EQ(value.size(), 1u);
  ASSERT_TRUE(value.string_value().has_value());
  EXPECT_EQ(value.string_value()->data(), bytes->data());  // the owner's bytes, not a copy
  EXPECT_TRUE(Codec<SharedJson>::large(value));
  // Its texts are those of the same value built.
  EXPECT_EQ(value.text(), built.text());
  EXPECT_EQ(written(value), written(built));
  EXPECT_EQ(*value.shared_text(), built.text());
  bytes.reset();
  EXPECT_FALSE(watch.expired());  // the value holds its owner

  // A reader of the value gets it, built once for every copy.
  const SharedJson copy = value;
  EXPECT_TRUE(exact_equal(copy.get(), built.get()));
  EXPECT_EQ(&copy.get(), &value.get());
  EXPECT_NE(copy.string_value()->data(), watch.lock()->data());
  EXPECT_EQ(copy.text(), built.text());
}

TEST(SharedJson, ABorrowedTextChangedByItsOnlyHolderLetsItsOwnerGo) {
  auto [bytes, watch, value] = borrowed(std::string(2048, 'b'));
  bytes.reset();
  SharedJson copy = value;
  copy.mutate() = "changed";  // a copy of its own; the original still borrows
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(value.get(), std::string(2048, 'b'));
  value.mutate() = "changed too";
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(value.get(), "changed too");
  EXPECT_EQ(value.text(), "\"changed too\"");

  // The last holder gone, so is the owner.
  auto other = borrowed(std::string(2048, 'c'));
  other.bytes.reset();
  other.value = SharedJson();
  EXPECT_TRUE(other.watch.expired());
}

TEST(SharedJson, ABorrowedTextReadFromManyThreadsIsBuiltOnce) {
  auto [bytes, watch, value] = borrowed(std::string(1 << 16, 'q'));
  std::vector<const Json*> values(4);
  std::vector<const std::string*> texts(4);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < values.size(); ++i) {
    threads.emplace_back([&, i] {
      texts[i] = &value.text();
      values[i] = &value.get();
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < values.size(); ++i) {
    EXPECT_EQ(values[i], values.front());
    EXPECT_EQ(texts[i], texts.front());
  }
  EXPECT_EQ(value.get(), *bytes);
}

}  // namespace
}  // namespace quorvantis::base
