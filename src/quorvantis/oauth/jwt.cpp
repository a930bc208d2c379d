#include "quorvantis/oauth/jwt.hpp"

#include <string_view>
#include <vector>

#include "quorvantis/base/base64.hpp"
#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/expected.hpp"

namespace quorvantis::oauth {

namespace {

const base::Json* object_member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// The member when it is a string of at least one byte.
std::optional<std::string> non_empty_string(const base::Json* object, std::string_view key) {
  if (object == nullptr) return std::nullopt;
  const base::Json* value = object_member(*object, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// A plan type given as text, or as an object naming it in "raw_value", "value" or "name".
std::optional<std::string> plan_type(const base::Json* auth) {
  if (auth == nullptr) return std::nullopt;
  const base::Json* plan = object_member(*auth, "chatgpt_plan_type");
  if (plan == nullptr) return std::nullopt;
  const base::Json* text = nullptr;
  if (plan->is_string()) {
    text = plan;
  } else if (plan->is_object()) {
    for (const std::string_view key : {"raw_value", "value", "name"}) {
      const base::Json* candidate = object_member(*plan, key);
      if (candidate != nullptr && candidate->is_string()) {
        text = candidate;
        break;
      }
    }
  }
  if (text == nullptr || text->get_ref<const std::string&>().empty()) return std::nullopt;
  return text->get<std::string>();
}

}  // namespace

std::expected<base::Json, OAuthError> decode_jwt_payload(std::string_view token) {
  std::vector<std::string_view> segments;
  for (std::size_t start = 0;;) {
    const auto dot = token.find('.', start);
    segments.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (segments.size() != 3 || segments[1].empty()) {
    return std::unexpected(OAuthError::invalid_jwt(std::string(kInvalidJwtFormat)));
  }
  std::string payload(segments[1]);
  while (payload.size() % 4 != 0) payload += '=';
  auto bytes = base::base64url_decode(payload);
  if (!bytes) return std::unexpected(OAuthError::invalid_jwt(std::move(bytes.error())));
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  auto claims = base::parse_json_lenient(text);
  if (!claims) return std::unexpected(OAuthError::json(std::move(claims.error().message)));
  if (!claims->is_object()) return std::unexpected(OAuthError::invalid_jwt(std::string(kJwtPayloadNotObject)));
  return std::move(*claims);
}

std::expected<OAuthAccount, OAuthError> account_from_id_token(std::string_view id_token, const ClaimKeys& keys) {
  auto claims = decode_jwt_payload(id_token);
  if (!claims) return base::forward_error(std::move(claims));
  const base::Json* profile = object_member(*claims, keys.profile);
  if (profile != nullptr && !profile->is_object()) profile = nullptr;
  const base::Json* auth = object_member(*claims, keys.auth);
  if (auth != nullptr && !auth->is_object()) auth = nullptr;

  OAuthAccount account;
  account.email = non_empty_string(&*claims, "email");
  if (!account.email) account.email = non_empty_string(profile, "email");
  account.chatgpt_user_id = non_empty_string(auth, "chatgpt_user_id");
  if (!account.chatgpt_user_id) account.chatgpt_user_id = non_empty_string(auth, "user_id");
  account.chatgpt_account_id = non_empty_string(auth, "chatgpt_account_id");
  account.chatgpt_plan_type = plan_type(auth);
  if (auth != nullptr) {
    const base::Json* fedramp = object_member(*auth, "chatgpt_account_is_fedramp");
    account.chatgpt_account_is_fedramp = fedramp != nullptr && fedramp->is_boolean() && fedramp->get<bool>();
  }
  return account;
}

}  // namespace quorvantis::oauth
