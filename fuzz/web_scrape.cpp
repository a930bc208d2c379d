// The scrape service's answer: a page read from it counts its Markdown's characters and becomes the
// tool's JSON result.
#include "fuzz_target.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/utf8.hpp"
#include "quorvantis/bundles/output.hpp"
#include "quorvantis/bundles/web/web_results.hpp"
#include "quorvantis/bundles/web/web_scrape.hpp"
#include "web_answer.hpp"

using namespace quorvantis;

int fuzz_web_scrape(const std::uint8_t* data, std::size_t size) {
  const auto answer = fuzz::web_answer(data, size);
  if (!answer) return 0;
  const auto page = bundles::firecrawl_answer("https://example.com/page", "https://example.com/final", answer->status,
                                              answer->body);
  if (!page) return 0;
  QUORVANTIS_FUZZ_CHECK(answer->status >= 200 && answer->status <= 299);
  QUORVANTIS_FUZZ_CHECK(page->success && page->total_length == base::utf8_scalar_count(page->markdown_content));
  auto value = base::try_to_json(*page);
  QUORVANTIS_FUZZ_CHECK(value.has_value());
  auto result = bundles::json_result(std::move(*value), "scrape");
  QUORVANTIS_FUZZ_CHECK(result.has_value());
  (void)bundles::dump_tool_output(result->value);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(web_scrape)
