#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "quorvantis/base/hex_pattern_testing.hpp"
#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/json_text.hpp"
#include "quorvantis/base/debug_quote.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/saturating.hpp"
#include "quorvantis/base/sha256.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/uuid.hpp"

namespace quorvantis::base {
namespace {

using base::testing::matches_hex_pattern;

TEST(Uuid, VersionFourInBothForms) {
  constexpr std::string_view hyphenated = "xxxxxxxx-xxxx-4xxx-Vxxx-xxxxxxxxxxxx";
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const auto id = uuid_v4();
    EXPECT_TRUE(matches_hex_pattern(id, hyphenated)) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_TRUE(matches_hex_pattern(uuid_v4_simple(), "xxxxxxxxxxxx4xxxVxxxxxxxxxxxxxxx"));
}

TEST(Uuid, AForkedChildDoesNotRepeatItsParent) {
  (void)uuid_v4_bytes();  // the parent now holds unused random bytes
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const auto bytes = uuid_v4_bytes();
    ::_exit(::write(fds[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::array<std::uint8_t, 16> from_child{};
  ASSERT_EQ(::read(fds[0], from_child.data(), from_child.size()), static_cast<ssize_t>(from_child.size()));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_NE(uuid_v4_bytes(), from_child);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 streamed;
  streamed.update("a").update("bc");
  EXPECT_EQ(streamed.finish_hex(), sha256_hex("abc"));
  EXPECT_EQ(streamed.update("abc").finish_hex(), sha256_hex("abc"));
}

TEST(Base64, RoundTripsAndRejectsMalformed) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="}};
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(base64_encode(raw), encoded);
    const auto decoded = base64_decode(encoded);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), raw);
    std::string appended = "data:;base64,";
    base64_encode_append(appended, *decoded);
    EXPECT_EQ(appended, "data:;base64," + std::string(encoded));
  }
  for (const std::string_view bad : {"Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "=Zm9", "aGl="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(base64_decode("aGl=").error(), "invalid last symbol 108, offset 2");  // non-canonical padding
  EXPECT_EQ(base64_decode("Zm9v!A==").error(), "invalid byte 33, offset 4");
  // The URL-safe alphabet: "-" and "_" for "+" and "/", each refused by the other decoder.
  const auto url = base64url_decode("__4-");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(std::string(url->begin(), url->end()), "\xff\xfe\x3e");
  EXPECT_EQ(base64url_decode("//4=").error(), "invalid byte 47, offset 0");
  EXPECT_EQ(base64_decode("__4-").error(), "invalid byte 95, offset 0");
}

TEST(JsonText, IndentsCompactTextKeepingStringsAndOrder) {
  EXPECT_EQ(indent_json_text(R"({"b":[1,{"x,\\":"a\"}{"}],"a":{},"c":[]})"),
            "{\n  \"b\": [\n    1,\n    {\n      \"x,\\\\\": \"a\\\"}{\"\n    }\n  ],\n  \"a\": {},\n  \"c\": []\n}");
  EXPECT_EQ(indent_json_text("7"), "7");
}

TEST(JsonText, DepthCountsContainersOutsideStrings) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"7", 0},
      {"\"[{\"", 0},
      {"[]", 1},
      {R"({"a":[1,{"b":[]}],"c":{}})", 4},
      {R"(["\\",["\"]]"]])", 2},
      {R"({"x":"\\\"{[[["})", 1},
  };
  for (const auto& [text, depth] : cases) EXPECT_EQ(json_text_depth(text), depth) << text;
  // At the limit the strict reader still reads the text; one level more it refuses.
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse_json(nested(kJsonDepthLimit)).has_value());
  EXPECT_EQ(parse_json(nested(kJsonDepthLimit + 1)).error().message, "recursion limit exceeded");
  EXPECT_EQ(json_text_depth(nested(kJsonDepthLimit + 1)), kJsonDepthLimit + 1);
}

TEST(JsonText, RepeatedKeysOnlyWhereThePolicyAllows) {
  const RepeatedKeyPolicy under_p = [](std::span<const std::string> path) {
    return path.size() == 1 && path[0] == "p";
  };
  EXPECT_EQ(parse_json_allowing_repeats(R"({"p": {"k": 1, "k": 2}})", under_p).value(), Json::parse(R"({"p": {"k": 2}})"));
  EXPECT_EQ(parse_json_allowing_repeats(R"({"p": 1, "p": 2})", under_p).error().message, "duplicate field `p`");
  EXPECT_EQ(parse_json_allowing_repeats(R"({"p": {"k": {"z": 1, "z": 2}}})", under_p).error().message,
            "duplicate field `z`");
  EXPECT_EQ(parse_json_allowing_repeats(R"({"q": [{"k": 1, "k": 2}]})", under_p).error().message,
            "duplicate field `k`");
}

// Whatever path reads it, peers' JSON comes out as the library reads it: the same values of the
// same types, the last of repeated keys, and the library's own messages for what it refuses.
TEST(JsonText, LenientReadingAgreesWithTheLibrary) {
  const std::string deep = std::string(100, '[') + "1" + std::string(100, ']');
  const std::string texts[] = {
      R"({"type":"response.output_text.delta","delta":"hello","n":3})",
      " \t\r\n{ \"a\" : [ 1 , -2 , 0.5 , -0 , 1e3 , 2E-2 , true , false , null , { } , [ ] ] } ",
      R"({"k": 1, "k": 2, "j": {"z": "\"\\\/\b\f\n\r\t"}})",
      R"(["na\u00efve \ud83d\ude00", "naïve ☃ 😀"])",
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1e-400", "0.1", "123456789012345678901234567890.5",
      deep,
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto read = parse_json_lenient(text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    const Json expected = Json::parse(text);
    EXPECT_TRUE(exact_equal(*read, expected));
    EXPECT_EQ(read->dump(), expected.dump());
  }
  const std::pair<std::string, std::string> refused[] = {
      {"", "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {R"({"a":1,})", "parse error at line 1, column 8: syntax error while parsing object key - unexpected '}'; expected string literal"},
      {"01", "parse error at line 1, column 2: syntax error while parsing value - unexpected number literal; expected end of input"},
      {"1e999", "number overflow parsing '1e999'"},
      {"\"a\x01\"", "parse error at line 1, column 3: syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to \\u0001; last read: '\"a<U+0001>'"},
      {"\"\xC0\xAF\"", "parse error at line 1, column 2: syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xC0'"},
      {"[1] x", "parse error at line 1, column 5: syntax error while parsing value - invalid literal; last read: '1] x'; expected end of input"},
  };
  for (const auto& [text, message] : refused) {
    SCOPED_TRACE(text);
    const auto read = parse_json_lenient(text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, message);
  }
}

// The library stops at a NUL byte outside a string as at the text's end; every reader refuses the
// byte there as any other after the value, whatever follows it.
TEST(JsonText, EveryReaderRefusesANulByteAfterTheValue) {
  const RepeatedKeyPolicy never = [](std::span<const std::string>) { return false; };
  const std::pair<std::string, std::string> cases[] = {
      {std::string("{}\0", 3), "parse error at line 1, column 3"},
      {std::string("[1]\0garbage", 12), "parse error at line 1, column 4"},
      {std::string("{\"a\":\n [1] }\n\0{", 15), "parse error at line 3, column 1"},
  };
  for (const auto& [text, place] : cases) {
    SCOPED_TRACE(debug_quote(text));
    const std::string message =
        place + ": syntax error while parsing value - invalid literal; last read: '<U+0000>'; expected end of input";
    for (const auto& read : {parse_json(text), parse_json_last_key_wins(text), parse_json_lenient(text),
                             parse_json_allowing_repeats(text, never)}) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, message);
    }
  }
  // Inside a string the library refuses the byte with its own text.
  EXPECT_NE(parse_json_lenient(std::string("[\"a\0\"]", 6)).error().message.find("control character U+0000"),
            std::string::npos);
}

// Peers' JSON nests at most 128 levels, as stored JSON does: a reply nested 70,000 levels deep is
// refused, not kept for a later copy to overflow the stack.
TEST(JsonText, LenientReadingRefusesDeepNesting) {
  const auto arrays = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
    return text + "1" + std::string(depth, '}');
  };
  const std::pair<std::string, bool> cases[] = {
      {arrays(128), true},     {objects(128), true},        {arrays(129), false},
      {objects(129), false},   {arrays(70'000), false},     {objects(70'000), false},
      {std::string(70'000, '['), false},  // the limit comes before the missing closings
  };
  for (const auto& [text, accepted] : cases) {
    SCOPED_TRACE(text.substr(0, 140));
    const auto read = parse_json_lenient(text);
    ASSERT_EQ(read.has_value(), accepted);
    if (!accepted) {
      EXPECT_EQ(read.error().message, "recursion limit exceeded");
    }
  }
}

// The string reader skips plain characters a word at a time: whatever byte of a word ends the run
// (an escape, a multi-byte character, the closing quote, a refused control character), the value
// is the library's.
TEST(JsonText, StringsAgreeWhereverTheRunEnds) {
  for (std::size_t plain = 0; plain <= 17; ++plain) {
    const std::string prefix(plain, 'a');
    for (const std::string tail : {"\\\"b", "\\nb", "\xc3\xa9" "b", "", "b\\u0041"}) {
      const std::string text = "[\"" + prefix + tail + "\",\"" + tail + prefix + "\"]";
      SCOPED_TRACE(text);
      const auto read = parse_json_lenient(text);
      ASSERT_TRUE(read.has_value()) << read.error().message;
      EXPECT_EQ(read->dump(), Json::parse(text).dump());
    }
    EXPECT_FALSE(parse_json_lenient("\"" + prefix + "\x1f\"").has_value()) << plain;
  }
}

// Whether two values hold the same numbers of the same kinds (signed, unsigned, float) everywhere.
bool same_kinds(const Json& a, const Json& b) {
  if (a.type() != b.type() || a != b) return false;
  if (a.is_array()) {
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_kinds(a[i], b[i])) return false;
    }
  }
  if (a.is_object()) {
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
      if (!same_kinds(*i, *j)) return false;
    }
  }
  return true;
}

// The strict readers take the direct road where they can; what they accept and refuse, and the
// messages, stay the library parser's (the policy readers only ever take that road).
TEST(JsonText, StrictReadingAgreesWithTheLibraryParse) {
  const RepeatedKeyPolicy never = [](std::span<const std::string>) { return false; };
  const RepeatedKeyPolicy always = [](std::span<const std::string>) { return true; };
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + "{\"a\":1}" + std::string(depth, ']');
  };
  const std::string texts[] = {
      // values of every kind, escapes, white space
      R"({"schema":"s","version":1,"payload":{"b":[1,-2,0.5,-0,-0.0,1e3,2E-2,true,false,null,{},[]],"a":"x"}})",
      " \t\r\n{ \"a\" : \"\\\"\\\\\\/\\b\\f\\n\\r\\t\" } \n",
      R"(["na\u00efve \ud83d\ude00", "\u0000", "naïve ☃ 😀"])",
      "\"\xF4\x8F\xBF\xBF\"", "\"\xED\x9F\xBF\"", "\"\xEF\xBB\xBF\"",
      // repeated keys, at the top and deeper
      R"({"k": 1, "k": 2})", R"({"a": {"k": [1], "k": {"z": 2}}})", R"([{"k": 1}, {"k": 1, "j": 2, "k": 3}])",
      // numbers at and past the edges of each kind
      "18446744073709551615", "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
      "1e-400", "1e999", "-1e999", "0.1", "123456789012345678901234567890.5", "4.9e-324", "1.7976931348623157e308",
      "01", "-", "1.", ".5", "+1", "1e", "1e+", "-01", "0x10", "1.5e3.2", "NaN", "Infinity",
      // trailing data, truncation, stray bytes
      "[1] x", "{} {}", "1 2", std::string("{}\0", 3), std::string("{}\0x", 4), "", "   ", "[", "[1,", "[1,]",
      R"({"a":1,})", R"({"a" 1})", R"({a:1})", "{\"a\":1", "tru", "truex", "nul", "[true false]", "\xEF\xBB\xBF{}",
      // strings the parser refuses
      "\"a\x01\"", "\"\xC0\xAF\"", "\"\xE0\x9F\x80\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "\"\xF5\x80\x80\x80\"",
      "\"\x80\"", "\"\xC3\"", "\"\\x\"", "\"\\u12\"", "\"abc", "\"a\nb\"",
      // nesting around both readers' limits
      nested(62), nested(63), nested(64), nested(126), nested(127), nested(128),
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(debug_quote(text));
    for (const bool last_key_wins : {false, true}) {
      const auto read = last_key_wins ? parse_json_last_key_wins(text) : parse_json(text);
      const auto library = parse_json_allowing_repeats(text, last_key_wins ? always : never);
      ASSERT_EQ(read.has_value(), library.has_value()) << (read ? library.error().message : read.error().message);
      if (read) {
        EXPECT_TRUE(same_kinds(*read, *library)) << read->dump() << " vs " << library->dump();
      } else {
        EXPECT_EQ(read.error().message, library.error().message);
      }
    }
  }
  // The refusals of the strict reader keep their own texts.
  EXPECT_EQ(parse_json(R"({"a": {"k": 1, "k": 2}})").error().message, "duplicate field `k`");
  EXPECT_EQ(parse_json(nested(128)).error().message, "recursion limit exceeded");
  EXPECT_EQ(parse_json_last_key_wins(R"({"k": 1, "k": {"z": 2}})").value(), Json::parse(R"({"k": {"z": 2}})"));
}

TEST(Utf8, TrimsUnicodeWhiteSpaceButNeverInvalidBytes) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"  a b\t\n", "a b"},
      {"\xC2\xA0\xE3\x80\x80x\xE2\x80\xA9", "x"},  // no-break, ideographic, paragraph separator
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},              // zero-width space is not White_Space
      {" \xA0x\xA0 ", "\xA0x\xA0"},                     // stray bytes stay
      {" \t ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << debug_quote(c.text);
}

TEST(Utf8, SplitsAtRunsOfUnicodeWhiteSpace) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> pieces;
  };
  const Case cases[] = {
      {"  a \n\t b  ", {"a", "b"}},
      {"a\xE3\x80\x80" "b\xC2\x85" "c\xC2\xA0" "d", {"a", "b", "c", "d"}},  // ideographic, next line, no-break
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},                     // zero-width space is not White_Space
      {"\xA0 \xC3", {"\xA0", "\xC3"}},                                     // stray bytes are pieces
      {" \t ", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_white_space(c.text), c.pieces) << debug_quote(c.text);
}

TEST(Utf8, CountsAndCutsAtScalarBoundaries) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(utf8_scalar_count(text), 4u);
  EXPECT_EQ(utf8_prefix_scalars(text, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix_scalars(text, 10), text);
  EXPECT_EQ(utf8_prefix_bytes(text, 2), "a");
  EXPECT_EQ(utf8_prefix_bytes(text, 5), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix_bytes(text, 6), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix_bytes(text, 9), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(utf8_prefix_bytes(text, 100), text);
  EXPECT_TRUE(utf8_valid(text));
  EXPECT_FALSE(utf8_valid("\xED\xA0\x80"));  // a surrogate
  EXPECT_FALSE(utf8_valid("\xC0\xAF"));      // overlong
  // One replacement per maximal invalid subsequence, as Python's bytes.decode("utf-8", "replace").
  const std::vector<std::pair<std::string_view, std::string_view>> lossy = {
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x82", "\uFFFD"},
      {"\xE2\x82" "a", "\uFFFD" "a"},
      {"\xE2\x82\xAC", "\u20AC"},
      {"\xF0\x9F\x98", "\uFFFD"},
      {"\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xC0\xAF", "\uFFFD\uFFFD"},
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"\xE0\x9F\x80", "\uFFFD\uFFFD\uFFFD"},
      {"\xC3", "\uFFFD"},
      {"\xE1\x80\xE1\x80\x80", "\uFFFD\u1000"},
  };
  for (const auto& [in, out] : lossy) EXPECT_EQ(utf8_lossy(in), out) << in.size();
  EXPECT_EQ(utf8_scalar_count("\xFF\xFF"), 2u);
}

TEST(Utf8, StrictErrorsNameTheFirstFault) {
  const std::vector<std::pair<std::string_view, std::optional<std::string>>> cases = {
      {"plain \xC3\xA9", std::nullopt},
      {"\xC3\x28", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"ab\xE2\x82" "c", "invalid utf-8 sequence of 2 bytes from index 2"},
      {"a\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 1"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"x\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(utf8_strict_error(in), out) << in;
}

TEST(Saturating, ClampsAtTheLargestValue) {
  EXPECT_EQ(saturating_add(kU64Max - 1, 1), kU64Max);
  EXPECT_EQ(saturating_add(kU64Max, 1), kU64Max);
  EXPECT_EQ(saturating_mul(1ULL << 32, 1ULL << 32), kU64Max);
  EXPECT_EQ(saturating_mul(3, 4), 12u);
  EXPECT_EQ(saturating_sub(1, 2), 0u);
}

TEST(DebugQuote, EscapesLikeDebugFormatting) {
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"name", "\"name\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"l1\nl2\t\r", "\"l1\\nl2\\t\\r\""},
      {std::string_view("\0", 1), "\"\\0\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"\xC2\x85 caf\xC3\xA9", "\"\\u{85} caf\xC3\xA9\""},
      {"\xFF", "\"\\u{fffd}\""},
  };
  for (const auto& [raw, quoted] : cases) EXPECT_EQ(debug_quote(raw), quoted);
}

}  // namespace
}  // namespace quorvantis::base
