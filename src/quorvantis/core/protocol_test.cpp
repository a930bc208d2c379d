#include "quorvantis/core/protocol.hpp"

#include <gtest/gtest.h>

#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/core/events.hpp"

namespace quorvantis::core {
namespace {

// Durable records of this test: one with the standard rules, one that refuses bare JSON, and one
// with an older format of its own.
struct StandardRecord {
  static constexpr std::string_view kSchema = schema::kCheckpoint;
  static constexpr std::uint32_t kVersion = 1;
  AgentEvent event;
  bool operator==(const StandardRecord&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("event", &StandardRecord::event)); }
};

struct LeaseRecord {
  static constexpr std::string_view kSchema = schema::kRunAdmissionLease;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;
  std::string holder;
  bool operator==(const LeaseRecord&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("holder", &LeaseRecord::holder)); }
};

struct MigratingRecord {
  static constexpr std::string_view kSchema = schema::kSessionRecord;
  static constexpr std::uint32_t kVersion = 2;
  std::string title;
  bool operator==(const MigratingRecord&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("title", &MigratingRecord::title)); }

  static VersionedDecoded<MigratingRecord> decode_version(std::uint32_t version, const base::Json& payload) {
    if (version == 1) return decode_bare_v0(payload);
    return decode_current_version<MigratingRecord>(version, payload);
  }
  // Version 1 called the title "name".
  static VersionedDecoded<MigratingRecord> decode_bare_v0(const base::Json& value) {
    if (!value.is_object() || !value.contains("name")) {
      return std::unexpected(VersionedRecordError::invalid_json("missing field `name`"));
    }
    return MigratingRecord{value["name"].get<std::string>()};
  }
};

TEST(VersionedJson, WritesTheEnvelopeAndReadsItBack) {
  const StandardRecord record{AgentEvent("x", 1)};
  const auto text = to_versioned_json(record);
  EXPECT_EQ(text,
            R"({"schema":"quorvantis.runtime.checkpoint","version":1,"payload":{"event":{"kind":"x","payload":1}}})");
  EXPECT_EQ(from_versioned_json<StandardRecord>(text), record);
  EXPECT_EQ(to_versioned_value(schema::kEnvironmentState, 1, AgentEvent("e", nullptr)),
            base::Json::parse(R"({"schema":"quorvantis.environment.state","version":1,)"
                              R"("payload":{"kind":"e","payload":null}})"));
}

TEST(VersionedJson, ErrorsDisplayTheirTexts) {
  struct Case {
    std::string_view text;
    VersionedRecordError::Kind kind;
    std::string_view display;
  };
  const std::vector<Case> cases = {
      {R"({"schema":"quorvantis.runtime.checkpoint","version":2,"payload":{}})",
       VersionedRecordError::Kind::UnsupportedVersion,
       "unsupported quorvantis.runtime.checkpoint version 2; supported version is 1"},
      {R"({"schema":"quorvantis.other","version":1,"payload":{}})", VersionedRecordError::Kind::SchemaMismatch,
       "expected durable schema quorvantis.runtime.checkpoint, received quorvantis.other"},
      {R"({"schema":"quorvantis.runtime.checkpoint","version":1})", VersionedRecordError::Kind::InvalidJson,
       "invalid durable JSON: missing field `payload`"},
      {R"({"schema":1,"version":1,"payload":{}})", VersionedRecordError::Kind::InvalidJson,
       "invalid durable JSON: invalid type: integer `1`, expected a string"},
      {R"({"schema":"quorvantis.runtime.checkpoint","version":4294967296,"payload":{}})",
       VersionedRecordError::Kind::InvalidJson,
       "invalid durable JSON: invalid value: integer `4294967296`, expected u32"},
      {R"({"schema":"quorvantis.runtime.checkpoint","version":1,"payload":{}})",
       VersionedRecordError::Kind::InvalidJson, "invalid durable JSON: missing field `event`"},
      {"not json", VersionedRecordError::Kind::InvalidJson,
       "invalid durable JSON: parse error at line 1, column 2: syntax error while parsing value - invalid "
       "literal; last read: 'no'"},
      // Not an envelope without a version: the whole object is read as the bare record.
      {R"({"schema":"quorvantis.runtime.checkpoint"})", VersionedRecordError::Kind::InvalidJson,
       "invalid durable JSON: missing field `event`"},
  };
  for (const auto& c : cases) {
    const auto read = from_versioned_json<StandardRecord>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind(), c.kind) << c.text;
    EXPECT_EQ(read.error().display(), c.display);
  }
}

TEST(VersionedJson, BareJsonFollowsTheRecordsChoice) {
  EXPECT_EQ(from_versioned_json<StandardRecord>(R"({"event":{"kind":"b"}})"), StandardRecord{AgentEvent("b", nullptr)});
  EXPECT_EQ(from_versioned_json<StandardRecord>(R"({"schema":"s","event":{"kind":"b"}})"),
            StandardRecord{AgentEvent("b", nullptr)});
  for (const std::string_view bare : {"{}", "[]", R"({"holder":"h"})"}) {
    const auto read = from_versioned_json<LeaseRecord>(bare);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), VersionedRecordError::Kind::BareV0Unsupported);
    EXPECT_EQ(read.error().display(),
              "bare v0 JSON is not supported for durable schema quorvantis.session.run_admission_lease");
  }
  EXPECT_EQ(from_versioned_json<LeaseRecord>(to_versioned_json(LeaseRecord{"h"})), LeaseRecord{"h"});
}

TEST(VersionedJson, TypesWithOlderFormatsConvertThem) {
  EXPECT_EQ(from_versioned_json<MigratingRecord>(R"({"name":"old"})"), MigratingRecord{"old"});
  EXPECT_EQ(from_versioned_json<MigratingRecord>(
                R"({"schema":"quorvantis.session.session_record","version":1,"payload":{"name":"v1"}})"),
            MigratingRecord{"v1"});
  EXPECT_EQ(from_versioned_json<MigratingRecord>(to_versioned_json(MigratingRecord{"v2"})), MigratingRecord{"v2"});
  EXPECT_EQ(from_versioned_json<MigratingRecord>(
                R"({"schema":"quorvantis.session.session_record","version":3,"payload":{}})")
                .error()
                .display(),
            "unsupported quorvantis.session.session_record version 3; supported version is 2");
}

TEST(ProtocolIdentities, WrittenWithoutEmptyFeatures) {
  EXPECT_EQ(base::to_json_text(ProtocolIdentity("envd", 1, "r7")), R"({"name":"envd","major":1,"revision":"r7"})");
  const auto with = ProtocolIdentity("envd", 1, "r7").with_features({"fs", "exec"});
  EXPECT_EQ(base::to_json_text(with), R"({"name":"envd","major":1,"revision":"r7","features":["fs","exec"]})");
  EXPECT_EQ(base::from_json_text<ProtocolIdentity>(base::to_json_text(with)), with);
}

TEST(ProtocolIdentities, Validate) {
  EXPECT_TRUE(ProtocolIdentity("envd", 1, "a").with_features({"x"}).validate("envd", 1).has_value());
  const auto name = ProtocolIdentity("other", 2, "a").validate("envd", 1);
  ASSERT_FALSE(name.has_value());
  EXPECT_EQ(name.error().kind(), ProtocolError::Kind::NameMismatch);
  EXPECT_EQ(name.error().display(), "expected protocol envd, received other");
  const auto major = ProtocolIdentity("envd", 2, "a").validate("envd", 1);
  ASSERT_FALSE(major.has_value());
  EXPECT_EQ(major.error().display(), "unsupported envd major 2; supported major is 1");
}

}  // namespace
}  // namespace quorvantis::core
