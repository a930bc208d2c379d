// An envd JSON-RPC reply line as the channel reads it, then its result, plain and as a record.
#include <string>

#include "fuzz_target.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/envd/client.hpp"
#include "quorvantis/envd/request.hpp"
#include "quorvantis/envd/types.hpp"

using namespace quorvantis;

int fuzz_envd_reply(const std::uint8_t* data, std::size_t size) {
  auto reply = base::parse_json_lenient(base::trim_white_space(fuzz::as_text(data, size)));
  if (!reply) return 0;
  (void)envd::decode_response_result(*reply);
  (void)envd::decode_response<envd::request::FileStat>(*reply);
  (void)envd::decode_response<envd::types::EnvironmentStateSnapshot>(*reply);
  (void)envd::decode_response<std::string>(*reply);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(envd_reply)
