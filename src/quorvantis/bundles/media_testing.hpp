#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// For tests of the media tools: a host media analyser that records each request and answers from
// its script.

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/bundles/media.hpp"

namespace quorvantis::bundles::testing {

class RecordingMediaClient : public HostMediaUnderstandingClient {
 public:
  explicit RecordingMediaClient(std::expected<MediaUnderstandingResponse, std::string> answer)
      : answer_(std::move(answer)) {}
  boost::asio::awaitable<std::expected<MediaUnderstandingResponse, std::string>> understand(
      MediaUnderstandingRequest request) override {
    requests.push_back(std::move(request));
    co_return answer_;
  }
  std::vector<MediaUnderstandingRequest> requests;

 private:
  std::expected<MediaUnderstandingResponse, std::string> answer_;
};

}  // namespace quorvantis::bundles::testing
