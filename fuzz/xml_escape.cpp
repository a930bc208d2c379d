// Outside text (file names, tool output, provider ids) escaped for the prompt's XML blocks: the
// escaped text holds no markup of its own and reads back as the text.
#include <algorithm>
#include <optional>
#include <string>

#include "fuzz_target.hpp"
#include "quorvantis/core/xml.hpp"

using namespace quorvantis;

namespace {

// The text with the five entities read back; none when an "&" starts no entity.
std::optional<std::string> unescaped(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    if (text[at] != '&') {
      out += text[at++];
      continue;
    }
    bool known = false;
    for (const auto& [entity, c] : kEntities) {
      if (text.substr(at).starts_with(entity)) {
        out += c;
        at += entity.size();
        known = true;
        break;
      }
    }
    if (!known) return std::nullopt;
  }
  return out;
}

}  // namespace

int fuzz_xml_escape(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const std::string body = core::escape_xml_text(text);
  const std::string attribute = core::escape_xml_attribute(text);
  QUORVANTIS_FUZZ_CHECK(body.find_first_of("<>") == std::string::npos);
  QUORVANTIS_FUZZ_CHECK(attribute.find_first_of("<>\"'") == std::string::npos);
  QUORVANTIS_FUZZ_CHECK(unescaped(body) == std::string(text));
  QUORVANTIS_FUZZ_CHECK(unescaped(attribute) == std::string(text));
  // Quotes stay as they are in element text.
  QUORVANTIS_FUZZ_CHECK(body.size() == text.size() + 4 * std::count(text.begin(), text.end(), '&') +
                                           3 * std::count(text.begin(), text.end(), '<') +
                                           3 * std::count(text.begin(), text.end(), '>'));
  return 0;
}

QUORVANTIS_FUZZ_TARGET(xml_escape)
