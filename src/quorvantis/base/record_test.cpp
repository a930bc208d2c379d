#include "quorvantis/base/record_codec.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <boost/describe/enum.hpp>

namespace quorvantis::base {
namespace {

enum class Phase { starting, running, tool_call };
BOOST_DESCRIBE_ENUM(Phase, starting, running, tool_call)

// JSON names that are not C++ names, read from the plain string only.
enum class Window { auto_, minutes_30 };
BOOST_DESCRIBE_ENUM(Window, auto_, minutes_30)

}  // namespace

template <>
struct EnumJson<Window> {
  static constexpr std::array<std::string_view, 2> names{"auto", "30m"};
  static constexpr bool strings_only = true;
};

namespace {

struct Inner {
  std::string name;
  std::uint32_t count = 0;
  bool operator==(const Inner&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(field("name", &Inner::name), field("count", &Inner::count).defaulted());
  }
};

struct Sample {
  std::uint64_t id = 0;
  std::optional<std::string> label;
  std::vector<std::string> tags;
  Json metadata = Json::object();
  Phase phase = Phase::starting;
  std::vector<std::uint8_t> bytes;
  std::optional<Inner> inner;
  std::map<std::string, std::int64_t> scores;
  double ratio = 0.5;
  std::uint32_t retries = 3;
  bool operator==(const Sample&) const = default;

  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(field("id", &Sample::id), field("label", &Sample::label),
                           field("tags", &Sample::tags).defaulted().skip_if_empty(),
                           field("metadata", &Sample::metadata).defaulted().skip_if_empty(),
                           field("phase", &Sample::phase).defaulted(),
                           field("bytes", &Sample::bytes).defaulted().skip_if_empty(),
                           field("inner", &Sample::inner),
                           field("scores", &Sample::scores).defaulted().skip_if_empty(),
                           field("ratio", &Sample::ratio).defaulted(),
                           field("retries", &Sample::retries).defaulted().skip_if_default());
  }
};

struct TextPart {
  static constexpr std::string_view kKind = "text";
  std::string content;
  bool operator==(const TextPart&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(field("content", &TextPart::content)); }
};

struct EndPart {
  static constexpr std::string_view kKind = "end";
  bool operator==(const EndPart&) const = default;
};

struct ImagePart {
  static constexpr std::string_view kKind = "image";
  std::string url;
  std::optional<Timestamp> at;
  bool operator==(const ImagePart&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(field("url", &ImagePart::url), field("at", &ImagePart::at));
  }
};

using Part = std::variant<TextPart, EndPart, ImagePart>;

struct Delta {
  static constexpr std::string_view kKind = "text_delta";
  std::string text;
  bool operator==(const Delta&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(field("text", &Delta::text)); }
};
using DeltaVariant = std::variant<Delta>;

}  // namespace

template <>
struct VariantTag<DeltaVariant> {
  static constexpr std::string_view key = "delta_kind";
};

namespace {

TEST(RecordWriter, WritesDeclarationOrderAndLeavesOutAbsentFields) {
  Sample s;
  s.id = 7;
  EXPECT_EQ(to_json_text(s), R"({"id":7,"phase":"starting","ratio":0.5})");

  s.label = "x\"\n";
  s.tags = {"b", "a"};
  s.metadata = {{"zeta", 1}, {"alpha", {{"y", 1.0}, {"x", nullptr}}}};
  s.phase = Phase::tool_call;
  s.bytes = {0, 255};
  s.inner = Inner{"n", 2};
  s.scores = {{"b", -1}, {"a", 2}};
  s.ratio = 1.0;
  s.retries = 4;
  EXPECT_EQ(to_json_text(s),
            R"({"id":7,"label":"x\"\n","tags":["b","a"],"metadata":{"alpha":{"x":null,"y":1.0},"zeta":1},)"
            R"("phase":"tool_call","bytes":[0,255],"inner":{"name":"n","count":2},"scores":{"a":2,"b":-1},)"
            R"("ratio":1.0,"retries":4})");
}

TEST(RecordWriter, FloatsInShortestRoundTripForm) {
  const std::vector<std::pair<double, std::string_view>> cases = {
      {1.0, "1.0"},      {0.1, "0.1"},           {-0.0, "-0.0"},        {0.0, "0.0"},
      {123.456, "123.456"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"}, {1.5e17, "1.5e17"},
      {0.00001, "0.00001"}, {1e-6, "1e-6"},      {1.25e-7, "1.25e-7"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {2.5, "2.5"},
  };
  for (const auto& [value, text] : cases) {
    std::string out;
    append_json_double(out, value);
    EXPECT_EQ(out, text) << value;
    EXPECT_EQ(Json::parse(out).get<double>(), value);
  }
  std::string out;
  append_json_double(out, std::numeric_limits<double>::infinity());
  EXPECT_EQ(out, "null");
}

TEST(RecordWriter, EscapesStringsAndRepairsInvalidUtf8) {
  EXPECT_EQ(to_json_text(std::string("a\x01\b\f\t\\/\xC3\xA9")), "\"a\\u0001\\b\\f\\t\\\\/\xC3\xA9\"");
  EXPECT_EQ(to_json_text(std::string("x\xFFy")), "\"x\xEF\xBF\xBDy\"");
}

TEST(RecordWriter, EscapesABytePlacedAnywhereInALongPlainRun) {
  // Plain runs are scanned a word at a time: the byte needing care is put at every offset of a
  // word and next to the run's ends.
  const struct {
    std::string byte;
    std::string written;
  } cases[] = {{"\"", "\\\""}, {"\\", "\\\\"}, {"\x1F", "\\u001f"}, {std::string(1, '\0'), "\\u0000"},
               {"\n", "\\n"},   {"\xFF", "\xEF\xBF\xBD"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
               {"\x7F", "\x7F"}, {" ", " "}};
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a');
      const std::string after(20 - at, 'z');
      EXPECT_EQ(to_json_text(before + c.byte + after), "\"" + before + c.written + after + "\"")
          << "offset " << at << " byte " << static_cast<int>(static_cast<unsigned char>(c.byte[0]));
    }
  }
}

// A key is written as its string literal and a colon, whatever road the writer takes for it: short
// plain names, names at and past the length written in one piece, and names that need escapes or
// repairs.
TEST(RecordWriter, KeysReadAsTheirStringLiterals) {
  const std::vector<std::string> keys = {
      "",          "a",          "run_id",      std::string(47, 'k'), std::string(48, 'k'), std::string(49, 'k'),
      "a\"b",      "back\\slash", "tab\there",   "caf\xc3\xa9",          "bad \xff",           std::string(60, 'k') + "\n",
  };
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    Writer w;
    w.begin_object();
    w.key(key);
    w.value_int(1);
    w.end_object();
    std::string literal;
    const bool exact = append_json_string(literal, key);
    EXPECT_EQ(w.text(), "{" + literal + ":1}");
    EXPECT_EQ(w.lossy(), !exact);
  }
}

TEST(RecordWriter, ToJsonBuildsTheSameValue) {
  Sample s;
  s.id = 18446744073709551615ULL;
  s.label = "l";
  s.inner = Inner{"n", 0};
  s.metadata = {{"k", {1, 2.5, "s"}}};
  const Json value = to_json(s);
  EXPECT_TRUE(exact_equal(value, Json::parse(to_json_text(s))));
  EXPECT_EQ(value.dump(), Json::parse(to_json_text(s)).dump());
}

TEST(RecordWriter, MembersGivenAsTheirTextAreWrittenAsTheyStand) {
  Sample s;
  s.id = 3;
  s.inner = Inner{"n", 2};
  s.tags = {"a"};
  const auto inner = to_json_text(*s.inner);
  const auto with_inner_text = [&](Writer& w) {
    write_record_with(w, s, [&](Writer& out, std::string_view key) {
      if (key != "inner") return false;
      out.key(key);
      out.written_value(inner);
      return true;
    });
  };
  Writer text;
  with_inner_text(text);
  EXPECT_EQ(text.text(), to_json_text(s));
  Json tree;
  Writer into(tree);
  with_inner_text(into);
  EXPECT_TRUE(exact_equal(tree, to_json(s)));
}

TEST(RecordReader, RoundTripsAndAcceptsAnyKeyOrder) {
  Sample s;
  s.id = 18446744073709551615ULL;
  s.label = "é";
  s.tags = {"t"};
  s.metadata = {{"m", 1}};
  s.phase = Phase::running;
  s.bytes = {1, 2, 3};
  s.inner = Inner{"in", 9};
  s.scores = {{"a", -9223372036854775807LL - 1}};
  s.ratio = 0.1;
  EXPECT_EQ(from_json_text<Sample>(to_json_text(s)), s);
  EXPECT_EQ(from_json<Sample>(to_json(s)), s);
  EXPECT_EQ(from_json_text<Sample>(R"({"ratio":2,"unknown":[1,{"a":1}],"id":1})")->ratio, 2.0);
}

struct ReadCase {
  std::string_view text;
  std::string_view error;  // empty: reads
};

TEST(RecordReader, RulesTable) {
  const std::vector<ReadCase> cases = {
      {R"({"id":1})", ""},
      {R"({"id":1,"label":null,"tags":null,"inner":null,"phase":null})", ""},
      {R"({})", "missing field `id`"},
      {R"({"label":"x"})", "missing field `id`"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"({"id":1,"metadata":{"a":1,"b":{"c":1,"c":2}}})", "duplicate field `c`"},
      {R"({"id":1,"inner":{"name":"a","name":"b"}})", "duplicate field `name`"},
      {R"({"id":"1"})", "invalid type: string \"1\", expected u64"},
      {R"({"id":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"id":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {R"({"id":18446744073709551615})", ""},
      {R"({"id":1,"retries":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"id":1,"label":1})", "invalid type: integer `1`, expected a string"},
      {R"({"id":1,"tags":"a"})", "invalid type: string \"a\", expected a sequence"},
      {R"({"id":1,"tags":[true]})", "invalid type: boolean `true`, expected a string"},
      {R"({"id":1,"scores":[]})", "invalid type: sequence, expected a map"},
      {R"({"id":1,"bytes":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"id":1,"phase":"paused"})",
       "unknown variant `paused`, expected one of `starting`, `running`, `tool_call`"},
      {R"({"id":1,"phase":3})", "invalid type: integer `3`, expected enum Phase"},
      {R"({"id":1,"inner":{}})", "missing field `name`"},
      {R"({"id":1,"inner":"x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"({"id":1,"ratio":"x"})", "invalid type: string \"x\", expected f64"},
      {R"([1])", ""},
      {R"([1,"l",["t"],{},"running",[7],["n",2]])", ""},
      {R"([])", "invalid length 0, expected struct Sample with 10 elements"},
      {R"([1,null,null,null,null,null,null,null,null,null,null])",
       "invalid length 11, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"({"id":1,)", "parse error at line 1, column 9: syntax error while parsing object key - unexpected "
                      "end of input; expected string literal"},
  };
  for (const auto& c : cases) {
    const auto read = from_json_text<Sample>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().display(), c.error) << c.text;
    }
  }
}

TEST(RecordReader, ArrayFormFillsFieldsInOrder) {
  const auto read = from_json_text<Sample>(R"([1,"l",["t"],{"m":1},"running",[7],["n",2]])");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->label, "l");
  EXPECT_EQ(read->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(read->phase, Phase::running);
  EXPECT_EQ(read->inner, (Inner{"n", 2}));
  EXPECT_EQ(read->retries, 3u);
  EXPECT_EQ(from_json_text<Inner>(R"([])").error().message,
            "invalid length 0, expected struct Inner with 2 elements");
}

TEST(EnumCodec, NamesAndTheOneKeyObjectForm) {
  EXPECT_EQ(to_json_text(Phase::tool_call), R"("tool_call")");
  EXPECT_EQ(to_json_text(Window::auto_), R"("auto")");
  EXPECT_EQ(enum_name(Window::minutes_30), "30m");
  struct Case {
    std::string text;
    std::optional<Phase> phase;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"("running")", Phase::running, ""},
      {R"({"running":null})", Phase::running, ""},
      {R"({"tool_call":{}})", Phase::tool_call, ""},
      {R"({"running":1})", std::nullopt, "invalid type: integer `1`, expected unit variant"},
      {R"({"running":{"a":1}})", std::nullopt, "invalid type: map, expected unit variant"},
      {R"({"paused":null})", std::nullopt,
       "unknown variant `paused`, expected one of `starting`, `running`, `tool_call`"},
      {R"({})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"({"running":null,"starting":null})", std::nullopt, "invalid value: map, expected map with a single key"},
      {R"(["running"])", std::nullopt, "invalid type: sequence, expected enum Phase"},
  };
  for (const auto& c : cases) {
    const auto read = from_json_text<Phase>(c.text);
    if (c.phase) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      EXPECT_EQ(*read, *c.phase) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().display(), c.error) << c.text;
    }
  }
  EXPECT_EQ(from_json_text<Window>(R"("30m")"), Window::minutes_30);
  EXPECT_EQ(from_json_text<Window>(R"("auto_")").error().display(),
            "unknown variant `auto_`, expected `auto` or `30m`");
  EXPECT_EQ(from_json_text<Window>(R"({"auto":null})").error().display(),
            "invalid type: map, expected enum Window");
}

// A threshold whose unset state differs from its default, and a secret that is never written.
struct Settings {
  std::optional<std::uint32_t> threshold = 650;
  std::optional<std::string> secret;
  std::uint32_t retries = 3;
  bool operator==(const Settings&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(field("threshold", &Settings::threshold).null_is_unset(),
                           field("secret", &Settings::secret).read_only(),
                           field("retries", &Settings::retries).defaulted());
  }
};

TEST(RecordFieldOptions, NullIsUnsetAndReadOnly) {
  EXPECT_EQ(to_json_text(Settings{}), R"({"threshold":650,"retries":3})");
  EXPECT_EQ(to_json_text(Settings{.threshold = std::nullopt, .secret = "k"}), R"({"threshold":null,"retries":3})");
  struct Case {
    std::string text;
    std::optional<std::uint32_t> threshold;
  };
  for (const auto& c : std::vector<Case>{{"{}", 650},
                                         {R"({"threshold":null})", std::nullopt},
                                         {R"({"threshold":7})", 7},
                                         {"[]", 650},
                                         {"[null]", std::nullopt}}) {
    const auto read = from_json_text<Settings>(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    EXPECT_EQ(read->threshold, c.threshold) << c.text;
    EXPECT_EQ(from_json<Settings>(to_json(*read)), read) << c.text;
  }
  EXPECT_EQ(from_json_text<Settings>(R"({"secret":"k"})")->secret, "k");
}

struct PathArgs {
  std::string file_path;
  bool operator==(const PathArgs&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(field("file_path", &PathArgs::file_path).also_read_as("path")); }
};

TEST(RecordFieldOptions, SecondSpellingIsReadButNeverWritten) {
  struct Case {
    std::string text;
    std::optional<std::string> file_path;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{R"({"file_path":"a"})", "a", ""},
                                         {R"({"path":"b"})", "b", ""},
                                         {R"({"file_path":"a","path":"b"})", std::nullopt, "duplicate field `file_path`"},
                                         {"{}", std::nullopt, "missing field `file_path`"},
                                         {R"(["c"])", "c", ""}}) {
    const auto read = from_json_text<PathArgs>(c.text);
    if (c.file_path) {
      ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
      EXPECT_EQ(read->file_path, *c.file_path) << c.text;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
  EXPECT_EQ(to_json_text(PathArgs{"x"}), R"({"file_path":"x"})");
}

struct StrictPathArgs {
  static constexpr bool kDenyUnknownFields = true;
  std::string file_path;
  std::optional<double> limit;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(field("file_path", &StrictPathArgs::file_path).also_read_as("path"),
                           field("limit", &StrictPathArgs::limit));
  }
};

struct StrictLimit {
  static constexpr bool kDenyUnknownFields = true;
  std::optional<double> limit;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(field("limit", &StrictLimit::limit)); }
};

TEST(RecordReader, RefusesUnknownKeysOnlyWhenTheRecordSaysSo) {
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"path":"a","limit":2})", ""},
           {R"({"file_path":"a","limit":null})", ""},
           {R"({"file_path":"a","extra":1})", "unknown field `extra`, expected one of `path`, `file_path`, `limit`"},
           // The unknown key is found before any field is read.
           {R"({"limit":"x","zz":1})", "unknown field `zz`, expected one of `path`, `file_path`, `limit`"},
           {R"({"path":"a","file_path":"b"})", "duplicate field `file_path`"},
           {R"(["a", 3])", ""}}) {
    const auto read = from_json_text<StrictPathArgs>(c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(read.has_value()) << c.text << ": " << read.error().message;
    } else {
      ASSERT_FALSE(read.has_value()) << c.text;
      EXPECT_EQ(read.error().message, c.error) << c.text;
    }
  }
  EXPECT_EQ(from_json_text<StrictLimit>(R"({"max":1})").error().message, "unknown field `max`, expected `limit`");
  EXPECT_TRUE(from_json_text<PathArgs>(R"({"file_path":"a","extra":1})").has_value());
  const std::array<std::string_view, 2> two{"a", "b"};
  EXPECT_EQ(decode_error::unknown_field("z", two).message, "unknown field `z`, expected `a` or `b`");
  EXPECT_EQ(decode_error::unknown_field("z", {}).message, "unknown field `z`, there are no fields");
}

TEST(RecordReader, NullAndMissingKeepDefaults) {
  const auto read = from_json_text<Sample>(R"({"id":5,"retries":null,"metadata":null})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->retries, 3u);
  EXPECT_EQ(read->metadata, Json::object());
  EXPECT_EQ(read->ratio, 0.5);
}

TEST(RecordReader, RejectsDeepNesting) {
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_EQ(from_json_text<Json>(deep).error().message, "recursion limit exceeded");
  std::string fine(100, '[');
  fine += std::string(100, ']');
  EXPECT_TRUE(from_json_text<Json>(fine).has_value());
}

TEST(Variants, WriteTagFirstThenFields) {
  EXPECT_EQ(to_json_text(Part(TextPart{"hi"})), R"({"kind":"text","content":"hi"})");
  EXPECT_EQ(to_json_text(Part(EndPart{})), R"({"kind":"end"})");
  EXPECT_EQ(to_json_text(DeltaVariant(Delta{"d"})), R"({"delta_kind":"text_delta","text":"d"})");
  const auto at = parse_rfc3339("2026-01-02T03:04:05.5+01:00");
  EXPECT_EQ(to_json_text(Part(ImagePart{"u", at})), R"({"kind":"image","url":"u","at":"2026-01-02T02:04:05.500Z"})");
}

TEST(Variants, ReadByTag) {
  EXPECT_EQ(from_json_text<Part>(R"({"content":"hi","kind":"text"})"), Part(TextPart{"hi"}));
  EXPECT_EQ(from_json_text<Part>(R"({"kind":"end","extra":1})"), Part(EndPart{}));
  EXPECT_EQ(from_json_text<DeltaVariant>(R"({"delta_kind":"text_delta","text":"d"})"), DeltaVariant(Delta{"d"}));

  const std::vector<ReadCase> cases = {
      {R"({"kind":"audio"})", "unknown variant `audio`, expected one of `text`, `end`, `image`"},
      {R"({"content":"x"})", "missing field `kind`"},
      {R"({"kind":"text"})", "missing field `content`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"(["text","x"])", "invalid type: sequence, expected internally tagged enum"},
      {R"({"kind":"image","url":"u","at":"yesterday"})",
       "invalid value: string \"yesterday\", expected an RFC 3339 timestamp"},
  };
  for (const auto& c : cases) {
    const auto read = from_json_text<Part>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.error);
  }
  EXPECT_EQ(from_json_text<DeltaVariant>(R"({"delta_kind":"x"})").error().message,
            "unknown variant `x`, expected `text_delta`");
}

TEST(Variants, UnknownVariantWordingByCount) {
  const std::array<std::string_view, 2> two{"a", "b"};
  EXPECT_EQ(decode_error::unknown_variant("z", two).message, "unknown variant `z`, expected `a` or `b`");
  EXPECT_EQ(decode_error::unknown_variant("z", {}).message, "unknown variant `z`, there are no variants");
}

TEST(SharedValues, WrittenAsTheValue) {
  const auto shared = std::make_shared<const Inner>(Inner{"s", 1});
  EXPECT_EQ(to_json_text(shared), R"({"name":"s","count":1})");
  const auto read = from_json_text<std::shared_ptr<const Inner>>(R"({"name":"s"})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(**read, (Inner{"s", 0}));
}

// A record holding its members boxed, one of them optional.
struct Boxed {
  Box<Inner> inner{};
  OptionalBox<Inner> extra{};
  bool operator==(const Boxed&) const = default;
  template <class = void>
  static constexpr auto fields() {
    return std::make_tuple(field("inner", &Boxed::inner), field("extra", &Boxed::extra));
  }
};

TEST(Boxes, CopyTheirValueAndAreWrittenAsIt) {
  Boxed a{.inner = Inner{"a", 1}};
  EXPECT_EQ(to_json_text(a), R"({"inner":{"name":"a","count":1}})");
  Boxed b = a;
  b.inner->count = 2;
  b.extra = Inner{"x", 3};
  EXPECT_EQ(a.inner->count, 1u);
  EXPECT_FALSE(a.extra);
  EXPECT_NE(a, b);
  const auto read = from_json_text<Boxed>(to_json_text(b));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, b);

  // A box moved from reads as a default value and takes a new one; an optional one is then empty.
  Boxed moved = std::move(b);
  EXPECT_EQ(*std::as_const(b).inner, Inner{});
  EXPECT_FALSE(b.extra);
  b.inner->name = "again";
  EXPECT_EQ(b.inner->name, "again");
  EXPECT_EQ(moved.extra->name, "x");
  moved.extra = std::nullopt;
  EXPECT_EQ(to_json_text(moved), R"({"inner":{"name":"a","count":2}})");
}

TEST(Boxes, CopiesShareTheValueUntilOneIsWrittenThrough) {
  Boxed a{.inner = Inner{"a", 1}, .extra = Inner{"x", 2}};
  const Boxed b = a;
  const Boxed c = b;
  // Read through const holders, the copies are the value itself, not copies of it.
  EXPECT_EQ(&*std::as_const(a).inner, &*b.inner);
  EXPECT_EQ(&*std::as_const(a).extra, &*c.extra);
  EXPECT_TRUE(b.inner.shares(c.inner));

  // The holder that writes gets a value of its own; the others keep theirs.
  a.inner->name = "changed";
  a.extra->count = 9;
  EXPECT_NE(&*std::as_const(a).inner, &*b.inner);
  EXPECT_EQ(b.inner->name, "a");
  EXPECT_EQ(c.extra->count, 2u);
  EXPECT_EQ(to_json_text(c), R"({"inner":{"name":"a","count":1},"extra":{"name":"x","count":2}})");
  EXPECT_EQ(to_json_text(a), R"({"inner":{"name":"changed","count":1},"extra":{"name":"x","count":9}})");

  // A sole holder writes in place.
  const Inner* own = &*std::as_const(a).inner;
  a.inner->count = 5;
  EXPECT_EQ(&*std::as_const(a).inner, own);

  // Holders on other threads release their shares while this one writes through its own.
  Boxed shared{.inner = Inner{"s", 0}};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([copy = shared]() mutable {
      const Boxed mine = copy;
      EXPECT_EQ(mine.inner->name, "s");
    });
  }
  for (int i = 0; i < 100; ++i) shared.inner->count = static_cast<std::uint32_t>(i);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(shared.inner->count, 99u);
}

TEST(ExactEqual, NumbersOfDifferentKindsDiffer) {
  EXPECT_FALSE(exact_equal(Json::parse("1"), Json::parse("1.0")));
  EXPECT_TRUE(exact_equal(Json::parse("1"), Json(1)));
  EXPECT_TRUE(exact_equal(Json::parse("0.0"), Json::parse("-0.0")));
  EXPECT_FALSE(exact_equal(Json::parse("-1"), Json(18446744073709551615ULL)));
  EXPECT_TRUE(exact_equal(Json::parse(R"({"a":[1,{"b":2.5}]})"), Json::parse(R"({"a":[1,{"b":2.5}]})")));
  EXPECT_FALSE(exact_equal(Json::parse(R"({"a":[1]})"), Json::parse(R"({"a":[1.0]})")));
  EXPECT_FALSE(exact_equal(Json::parse(R"({"a":1})"), Json::parse(R"({"b":1})")));
}

TEST(FreeFormJson, PrintsSortedWithRecordNumberFormat) {
  EXPECT_EQ(dump_json(Json::parse(R"({"b":[1e20,-3,0.25],"a":"\u001f","A":true})")),
            R"({"A":true,"a":"\u001f","b":[1e20,-3,0.25]})");
}

}  // namespace
}  // namespace quorvantis::base
