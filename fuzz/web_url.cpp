// URLs the model hands the web tools.
#include "fuzz_target.hpp"
#include "quorvantis/bundles/web/web_url.hpp"

using namespace quorvantis;

int fuzz_web_url(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto url = bundles::parse_web_url(text)) (void)url->bare_host();
  (void)bundles::validate_http_url("web_fetch", text);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(web_url)
