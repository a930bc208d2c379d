// The OAuth auth file as found on disk: what reads is written back as text that reads to the same
// file and writes the same again, and no provider's redacted or status view shows a token.
#include "fuzz_target.hpp"
#include "quorvantis/oauth/records.hpp"

using namespace quorvantis;

int fuzz_oauth_auth_file(const std::uint8_t* data, std::size_t size) {
  const auto file = oauth::parse_auth_file(fuzz::as_text(data, size));
  if (!file) return 0;
  const std::string text = oauth::auth_file_text(*file);
  const auto again = oauth::parse_auth_file(text);
  QUORVANTIS_FUZZ_CHECK(again.has_value() && *again == *file);
  QUORVANTIS_FUZZ_CHECK(oauth::auth_file_text(*again) == text);
  for (const auto& [name, record] : file->providers) {
    const base::Json redacted = record.redacted_value();
    for (const auto& [key, token] : redacted.at("tokens").items()) {
      QUORVANTIS_FUZZ_CHECK(token.is_null() || token == oauth::kRedacted);
    }
    const base::Json status = record.status_value();
    QUORVANTIS_FUZZ_CHECK(!status.contains("tokens"));
  }
  return 0;
}

QUORVANTIS_FUZZ_TARGET(oauth_auth_file)
