// The server-sent-event body decoder: the first byte says where the body is cut in two chunks, and
// the events must be the same as from the body in one piece.
#include <string>
#include <vector>

#include "fuzz_target.hpp"
#include "quorvantis/base/writer.hpp"
#include "quorvantis/transport/sse.hpp"

using namespace quorvantis;

namespace {

std::vector<std::string> decode(std::string_view first, std::string_view second) {
  transport::SseBodyDecoder decoder;
  std::vector<transport::ModelEventItem> items;
  if (decoder.push_bytes(first, items) && decoder.push_bytes(second, items)) decoder.finish(items);
  std::vector<std::string> shown;
  for (const auto& item : items) {
    auto value = transport::take_event_json(item);
    shown.push_back(value ? "event " + base::dump_json(*value) : "error " + std::string(value.error().display()));
  }
  return shown;
}

}  // namespace

int fuzz_sse(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view body = fuzz::as_text(data + 1, size - 1);
  const std::size_t cut = body.empty() ? 0 : data[0] % (body.size() + 1);
  QUORVANTIS_FUZZ_CHECK(decode(body.substr(0, cut), body.substr(cut)) == decode(body, {}));
  return 0;
}

QUORVANTIS_FUZZ_TARGET(sse)
