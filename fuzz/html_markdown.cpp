// Fetched pages: HTML to markdown, its title, its entities, and the HTML sniffing of a body.
#include <optional>
#include <string>

#include "fuzz_target.hpp"
#include "quorvantis/bundles/web/web_markdown.hpp"

using namespace quorvantis;

int fuzz_html_markdown(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = fuzz::as_text(data, size);
  (void)bundles::html_to_markdown(html);
  (void)bundles::extract_title(html);
  (void)bundles::decode_basic_entities(html);
  (void)bundles::remove_html_block(html, "script");
  (void)bundles::is_html(std::nullopt, html);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(html_markdown)
