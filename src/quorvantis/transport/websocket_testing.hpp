#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Helpers of the websocket tests: the loopback stub, requests, and reading what arrived.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "quorvantis/async/block_on.hpp"
#include "quorvantis/model/event_stream_prepend.hpp"
#include "quorvantis/model/http_request.hpp"
#include "quorvantis/transport/http_stub_testing.hpp"

namespace quorvantis::transport::websocket_testing {

using base::Json;
using namespace std::chrono_literals;

// The stub the whole test binary shares.
using testing::stub;

inline types::HttpRequest request(std::string url, Json body = Json{{"type", "response.create"}, {"model", "m"}}) {
  types::HttpRequest r;
  r.url = std::move(url);
  r.body = std::move(body);
  return r;
}

inline std::string render(ModelEventItem item) {
  auto value = take_event_json(std::move(item));
  return value ? value->dump() : "error: " + value.error().display();
}

// Every item of the stream, rendered, until it ends.
inline std::vector<std::string> drain(ModelEventStream& stream) {
  std::vector<std::string> items;
  while (auto item = async::block_on(stream.recv())) items.push_back(render(std::move(*item)));
  return items;
}

// The stub's records of the connections on `path`, in the order they were opened.
inline std::vector<Json> connections(const testing::HttpStub& peer, std::string_view path) {
  std::vector<Json> found;
  const Json all = peer.ws();  // named: a temporary's member would dangle in the loop
  for (const auto& connection : all["connections"]) {
    if (connection["path"] == path) found.push_back(connection);
  }
  return found;
}

// The stub's record of the `index`-th connection on `path`, once the stub has seen it end.
inline Json closed_connection(const testing::HttpStub& peer, std::string_view path, std::size_t index = 0) {
  for (int i = 0; i < 500; ++i) {
    const auto found = connections(peer, path);
    if (found.size() > index && found[index]["closed"] == true) return found[index];
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "no closed connection on " << path << ": " << peer.ws().dump();
  return Json::object();
}

inline Json send(std::string text) { return Json{{"send", std::move(text)}}; }
inline const Json kRecv = Json{{"recv", 1}};
inline const char* kCreated = R"({"type":"response.created"})";
inline const char* kCompleted = R"({"type":"response.completed"})";

}  // namespace quorvantis::transport::websocket_testing
