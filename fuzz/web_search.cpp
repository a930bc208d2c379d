// The search service's answer: a result holds at most the results asked for, ranked from 1 in the
// service's order, and becomes the tool's JSON result.
#include <algorithm>

#include "fuzz_target.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/bundles/web/web_results.hpp"
#include "quorvantis/bundles/web/web_search.hpp"
#include "web_answer.hpp"

using namespace quorvantis;

int fuzz_web_search(const std::uint8_t* data, std::size_t size) {
  const auto answer = fuzz::web_answer(data, size);
  if (!answer) return 0;
  // The tool asks for 1 to 20 results.
  const bundles::SearchRequest request{.query = "query", .count = static_cast<std::uint8_t>(answer->count % 20 + 1)};
  const auto response = bundles::brave_search_answer(request, answer->status, answer->body);
  if (!response) {
    (void)response.error().display();
    return 0;
  }
  QUORVANTIS_FUZZ_CHECK(answer->status >= 200 && answer->status <= 299);
  QUORVANTIS_FUZZ_CHECK(response->results.size() <= request.count);
  for (std::size_t i = 0; i < response->results.size(); ++i) {
    QUORVANTIS_FUZZ_CHECK(response->results[i].rank == i + 1);
  }
  if (response->truncated) QUORVANTIS_FUZZ_CHECK(response->results.size() == request.count);
  auto result = bundles::json_result(bundles::search_response_json(*response), "search");
  QUORVANTIS_FUZZ_CHECK(result.has_value());
  (void)bundles::dump_tool_output(result->value);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(web_search)
