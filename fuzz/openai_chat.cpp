// A Chat Completions reply body as the HTTP client reads it, then as the provider's reply.
#include "fuzz_target.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/providers/openai_chat.hpp"

using namespace quorvantis;

int fuzz_openai_chat(const std::uint8_t* data, std::size_t size) {
  auto body = base::parse_json_lenient(fuzz::as_text(data, size));
  if (body) (void)providers::OpenAiChatAdapter::parse_response(*body);
  return 0;
}

QUORVANTIS_FUZZ_TARGET(openai_chat)
