#pragma once
// The definition of `EnvdRpcClient::request`, for the one file that instantiates it for each
// (params, result) pair of the envd operations.

#include "quorvantis/base/expected.hpp"
#include "quorvantis/envd/client.hpp"

namespace quorvantis::envd {

template <class Result, class Params>
asio::awaitable<EnvdResult<Result>> EnvdRpcClient::request(std::string_view method, Params params) {
  auto reply = co_await call(method, envd_params_text(base::try_to_json(params)));
  if (!reply) co_return base::forward_error(std::move(reply));
  co_return decode_response<Result>(std::move(*reply));
}

}  // namespace quorvantis::envd
