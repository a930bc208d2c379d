#pragma once
// Shared by the transport benches: a request to the loopback stub and a reader that drains the
// raw event stream of its answer.

#include <cstddef>
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/transport/http_client.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

namespace quorvantis::transport::bench {

inline HttpRequest stub_request(const testing::HttpStub& stub, std::string_view path) {
  HttpRequest request;
  request.url = stub.url(path);
  request.body = base::Json::object();
  return request;
}

// The number of events of the answer's stream; zero when it fails. With `read_values` each event
// is read as a JSON value, as a provider's stream parser does.
inline boost::asio::awaitable<std::size_t> drain_events(std::shared_ptr<DefaultHttpClient> client,
                                                        HttpRequest request, bool read_values = false) {
  auto stream = co_await client->send_event_stream_incremental(std::move(request));
  std::size_t events = 0;
  if (!stream) co_return 0;
  while (auto item = co_await stream->recv()) {
    if (!*item) co_return 0;
    if (read_values && !(*item)->json()) co_return 0;
    ++events;
  }
  co_return events;
}

}  // namespace quorvantis::transport::bench
