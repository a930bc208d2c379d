// The JSON readers over any text: an error value or a value, and what the strict reader accepts
// the writer writes back as text that reads to the same value.
#include "fuzz_target.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/json.hpp"
#include "quorvantis/base/writer.hpp"

using namespace quorvantis;

int fuzz_json(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  if (auto strict = base::parse_json(text)) {
    auto again = base::parse_json(base::dump_json(*strict));
    QUORVANTIS_FUZZ_CHECK(again && base::exact_equal(*again, *strict));
  }
  (void)base::parse_json_last_key_wins(text);
  (void)base::parse_json_lenient(text);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(json)
