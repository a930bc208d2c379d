// A streamed OpenAI Responses body: its server-sent events, each read by the stream parser in turn
// until the stream fails, as the response stream does.
#include <vector>

#include "fuzz_target.hpp"
#include "quorvantis/providers/openai_responses/stream.hpp"
#include "quorvantis/transport/sse.hpp"

using namespace quorvantis;

int fuzz_openai_responses_stream(const std::uint8_t* data, std::size_t size) {
  transport::SseBodyDecoder decoder;
  std::vector<transport::ModelEventItem> items;
  if (decoder.push_bytes(fuzz::as_text(data, size), items)) decoder.finish(items);
  providers::openai_responses::OpenAiResponsesStreamParser parser;
  for (const auto& item : items) {
    auto value = transport::take_event_json(item);
    if (!value || !parser.push_event(*value)) break;
  }
  return 0;
}

QUORVANTIS_FUZZ_TARGET(openai_responses_stream)
