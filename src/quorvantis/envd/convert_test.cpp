#include "quorvantis/envd/convert.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace quorvantis::envd {
namespace {

environment::ShellProcessSnapshot killed_process(std::string id) {
  return {.process_id = std::move(id),
          .command = "sleep 10",
          .stdout = "out",
          .stderr = "err",
          .return_code = std::nullopt,
          .metadata = {{"b", 1}, {"a", base::Json::array({1, 2})}},
          .status = environment::ShellProcessStatus::killed};
}

TEST(EnvdConvert, KilledProcessWithoutCodeGoesThereAndBackUnchanged) {
  const auto process = killed_process("p1");
  const auto envd = convert::process_to_envd(process);
  EXPECT_EQ(envd.status, types::ProcessStatus::killed);
  EXPECT_EQ(envd.return_code, std::nullopt);
  EXPECT_EQ(envd.process_id, "p1");
  EXPECT_EQ(envd.metadata, process.metadata);
  EXPECT_EQ(envd_provider::convert::process_from_envd(envd), process);

  const environment::ResourceRef resource{.id = "r", .uri = "file:///r", .metadata = {{"k", "v"}}};
  EXPECT_EQ(envd_provider::convert::resource_from_envd(convert::resource_to_envd(resource)), resource);
}

TEST(EnvdConvert, ListsKeepOrderBorrowedOrOwned) {
  const std::vector<environment::ShellProcessSnapshot> processes = {killed_process("c"), killed_process("a"),
                                                                    killed_process("b")};
  auto borrowed = convert::process_to_envd(processes);
  auto owned = convert::process_to_envd(std::vector(processes));
  ASSERT_EQ(borrowed.size(), 3u);
  EXPECT_EQ(borrowed, owned);
  EXPECT_EQ(borrowed[0].process_id, "c");
  EXPECT_EQ(borrowed[2].process_id, "b");
  EXPECT_EQ(envd_provider::convert::process_from_envd(borrowed), processes);
  EXPECT_EQ(envd_provider::convert::process_from_envd(std::move(owned)), processes);

  const std::vector<environment::ResourceRef> resources = {{.id = "2", .uri = "u2"}, {.id = "1", .uri = "u1"}};
  auto envd_resources = convert::resource_to_envd(resources);
  EXPECT_EQ(envd_resources, convert::resource_to_envd(std::vector(resources)));
  ASSERT_EQ(envd_resources.size(), 2u);
  EXPECT_EQ(envd_resources[0].id, "2");
  EXPECT_EQ(envd_provider::convert::resource_from_envd(envd_resources), resources);
  EXPECT_EQ(envd_provider::convert::resource_from_envd(std::move(envd_resources)), resources);
}

}  // namespace
}  // namespace quorvantis::envd
