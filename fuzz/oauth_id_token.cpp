// The id token a provider's token endpoint returns, read for the account's facts without checking
// its signature: whatever its segments hold, a read account carries only non-empty texts.
#include "fuzz_target.hpp"
#include "quorvantis/oauth/jwt.hpp"

using namespace quorvantis;

namespace {

bool empty_or_absent_text(const std::optional<std::string>& text) { return text && text->empty(); }

}  // namespace

int fuzz_oauth_id_token(const std::uint8_t* data, std::size_t size) {
  const std::string_view token = fuzz::as_text(data, size);
  const auto claims = oauth::decode_jwt_payload(token);
  if (claims) QUORVANTIS_FUZZ_CHECK(claims->is_object());
  const auto account = oauth::account_from_id_token(token, oauth::ClaimKeys{.profile = "profile", .auth = "auth"});
  QUORVANTIS_FUZZ_CHECK(account.has_value() == claims.has_value());
  if (!account) return 0;
  QUORVANTIS_FUZZ_CHECK(!empty_or_absent_text(account->email) && !empty_or_absent_text(account->chatgpt_user_id) &&
                        !empty_or_absent_text(account->chatgpt_account_id) &&
                        !empty_or_absent_text(account->chatgpt_plan_type));
  return 0;
}

QUORVANTIS_FUZZ_TARGET(oauth_id_token)
