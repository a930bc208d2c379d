// The results of the envd calls beyond those of envd_reply: the first byte picks the call's result,
// the rest is the reply line. What reads writes back as text that reads the same again; a process
// snapshot also survives the trip through the environment's own record.
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/envd/client.hpp"
#include "quorvantis/envd/convert.hpp"
#include "quorvantis/envd/request.hpp"
#include "quorvantis/envd/types.hpp"
#include "round_trip.hpp"

using namespace quorvantis;
using envd::convert::process_to_envd;
using envd::envd_provider::convert::process_from_envd;

namespace {

template <class T>
void read_result(const base::Json& reply) {
  if (auto read = envd::decode_response<T>(reply)) fuzz::check_round_trip(*read);
}

void read_process(const base::Json& reply) {
  auto read = envd::decode_response<envd::types::ProcessSnapshot>(reply);
  if (!read) return;
  fuzz::check_round_trip(*read);
  QUORVANTIS_FUZZ_CHECK(process_to_envd(process_from_envd(*read)) == *read);
}

void read_process_list(const base::Json& reply) {
  auto read = envd::decode_response<envd::request::ProcessListResult>(reply);
  if (!read) return;
  fuzz::check_round_trip(*read);
  for (const auto& process : read->processes) {
    QUORVANTIS_FUZZ_CHECK(process_to_envd(process_from_envd(process)) == process);
  }
}

}  // namespace

int fuzz_envd_results(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto reply = base::parse_json_lenient(base::trim_white_space(fuzz::as_text(data + 1, size - 1)));
  if (!reply) return 0;
  namespace request = envd::request;
  switch (data[0] % 14) {
    case 0: read_result<request::InitializeEnvdResult>(*reply); break;
    case 1: read_result<envd::types::EnvironmentDescriptor>(*reply); break;
    case 2: read_result<request::FileReadResult>(*reply); break;
    case 3: read_result<request::FileWriteResult>(*reply); break;
    case 4: read_result<request::MutationResult>(*reply); break;
    case 5: read_result<request::FileWriteScratchResult>(*reply); break;
    case 6: read_result<request::FileListResult>(*reply); break;
    case 7: read_result<std::vector<request::FileGlobMatch>>(*reply); break;
    case 8: read_result<std::vector<request::FileGrepMatch>>(*reply); break;
    case 9: read_result<request::CommandRunResult>(*reply); break;
    case 10: read_process(*reply); break;
    case 11: read_process_list(*reply); break;
    case 12: read_result<request::EnvironmentContextResult>(*reply); break;
    default: read_result<request::ShellReviewContextResult>(*reply); break;
  }
  return 0;
}

QUORVANTIS_FUZZ_TARGET(envd_results)
