#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorvantis/base/record.hpp"
#include "quorvantis/envd/protocol.hpp"
#include "quorvantis/envd/python_oracle_testing.hpp"
#include "quorvantis/envd/request.hpp"
#include "quorvantis/envd/types.hpp"

namespace quorvantis::envd {
namespace {

TEST(EnvdRequestRecords, GoldenJsonLeavesOutAbsentAndEmptyFields) {
  request::CommandRunRequest command{.environment_id = "env", .command = "ls"};
  request::CommandRunRequest with_environment = command;
  with_environment.environment = {{"ZED", "1"}, {"ALPHA", "2"}};
  const request::InitializeEnvdRequest initialize{.protocol = envd_protocol_identity()};

  const std::pair<base::Json, std::string> cases[] = {
      {base::to_json(request::OpenEnvironmentRequest{}), R"({})"},
      {base::to_json(command), R"({"command":"ls","environment_id":"env"})"},
      {base::to_json(with_environment),
       R"({"command":"ls","environment":{"ALPHA":"2","ZED":"1"},"environment_id":"env"})"},
      {base::to_json(request::FileListOptions{}), R"({"max_entries":0})"},
      {base::to_json(initialize),
       R"({"protocol":{"features":["environment.lifecycle","files","commands","processes"],)"
       R"("major":2,"name":"quorvantis.envd","revision":"2026-07-23"}})"},
  };
  base::Json all = base::Json::array();
  for (const auto& [json, golden] : cases) {
    EXPECT_EQ(json.dump(), golden);
    all.push_back(json);
  }

  // An outside reader sees every object's keys in ascending order.
  EXPECT_EQ(testing::run_python_oracle(testing::kSortedKeysScript, all.dump()), "sorted\n");
}

// Reads `text` as T; the error message, or empty on success.
template <class T>
std::string read_error(const std::string& text) {
  auto read = base::from_json_text<T>(text);
  return read ? std::string() : read.error().message;
}

TEST(EnvdResultRecords, ReaderRules) {
  struct Case {
    const char* name;
    std::string error;
    const char* expected;  // empty: reads
  };
  const Case cases[] = {
      {"process without a code",
       read_error<types::ProcessSnapshot>(
           R"({"process_id":"p","command":"c","status":"running","stdout":"","stderr":""})"),
       ""},
      {"process with a null code",
       read_error<types::ProcessSnapshot>(
           R"({"process_id":"p","command":"c","status":"failed","stdout":"","stderr":"","return_code":null})"),
       ""},
      {"process status outside the four",
       read_error<types::ProcessSnapshot>(
           R"({"process_id":"p","command":"c","status":"zombie","stdout":"","stderr":""})"),
       "unknown variant `zombie`"},
      {"descriptor without capabilities",
       read_error<types::EnvironmentDescriptor>(
           R"({"environment_id":"e","kind":"k","store":"s","status":"open","state_version":1,"policy_revision":0})"),
       "missing field `capabilities`"},
      {"bytes holding 256", read_error<request::FileReadResult>(R"({"bytes":[0,255,256]})"),
       "invalid value: integer `256`"},
      {"bytes as a string", read_error<request::FileReadResult>(R"({"bytes":"aGk="})"), "invalid type: string"},
      {"array form, one element too many",
       read_error<request::FileWriteResult>(R"([1,"op_00000001","extra"])"), "invalid length 3"},
      {"missing field named", read_error<request::FileWriteResult>(R"({"state_version":1})"),
       "missing field `operation_id`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.expected).empty()) {
      EXPECT_EQ(c.error, "");
    } else {
      EXPECT_NE(c.error.find(c.expected), std::string::npos) << c.error;
    }
  }

  auto process = base::from_json_text<types::ProcessSnapshot>(
      R"({"process_id":"p","command":"c","status":{"killed":null},"stdout":"o","stderr":"e","return_code":null})");
  ASSERT_TRUE(process.has_value()) << process.error().message;
  EXPECT_EQ(process->status, types::ProcessStatus::killed);
  EXPECT_EQ(process->return_code, std::nullopt);
  EXPECT_TRUE(process->metadata.empty());

  auto descriptor = base::from_json_text<types::EnvironmentDescriptor>(
      R"({"environment_id":"e","kind":"k","store":"s","status":"ready","state_version":1,"policy_revision":2,)"
      R"("capabilities":{}})");
  ASSERT_TRUE(descriptor.has_value()) << descriptor.error().message;
  EXPECT_TRUE(descriptor->capabilities.features.empty());

  auto snapshot = base::from_json_text<types::EnvironmentStateSnapshot>(
      R"({"descriptor":["e","k","s","open",3,0,{"features":["files","lifecycle_stop"]}],"mounts":[]})");
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error().message;
  EXPECT_EQ(snapshot->descriptor.capabilities.features,
            (std::vector{types::EnvironmentCapability::files, types::EnvironmentCapability::lifecycle_stop}));
  EXPECT_EQ(*snapshot, (types::EnvironmentStateSnapshot{.descriptor = snapshot->descriptor}));

  auto bytes = base::from_json_text<request::FileReadResult>(R"({"bytes":[0,104,255]})");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->bytes, (request::Bytes{0, 104, 255}));
  EXPECT_EQ(base::to_json(*bytes).dump(), R"({"bytes":[0,104,255]})");
}

}  // namespace
}  // namespace quorvantis::envd
