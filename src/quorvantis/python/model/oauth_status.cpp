#include "quorvantis/python/model/oauth_status.hpp"

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/oauth/store.hpp"
#include "quorvantis/python/conversion.hpp"
#include "quorvantis/python/type_builder.hpp"

namespace quorvantis::python::model_api {

namespace {

using OptionalPath = std::optional<std::string>;

constexpr const char* kInvalidUtf8Path = "path contains invalid UTF-8 characters";

constexpr auto kOAuthProviderStatus =
    signature("oauth_provider_status", arg<std::string>("provider_name"), arg<OptionalPath>("auth_file", none))
        .noting_failures();
constexpr auto kOAuthProviderRedactedRecord =
    signature("oauth_provider_redacted_record", arg<std::string>("provider_name"), arg<OptionalPath>("auth_file", none))
        .noting_failures();

// The store on the given file, or on the default one.
std::optional<oauth::OAuthStore> open_oauth_store(const OptionalPath& auth_file) {
  if (!auth_file) return oauth::OAuthStore::default_store();
  if (!refuse_nul(*auth_file, "auth_file")) return std::nullopt;
  return oauth::OAuthStore(*auth_file);
}

// The provider's record, read under the file lock with the interpreter released: another process
// refreshing its tokens may hold the lock for as long as its token request takes.
std::optional<std::optional<oauth::OAuthProviderRecord>> read_provider(const oauth::OAuthStore& store,
                                                                       const std::string& provider_name) {
  std::expected<std::optional<oauth::OAuthProviderRecord>, oauth::OAuthError> record;
  {
    GilRelease released;
    record = store.get_provider(provider_name);
  }
  if (!record) {
    raise(PyExc_RuntimeError, "{}", record.error().display());
    return std::nullopt;
  }
  return std::move(*record);
}

bool has_text(const std::optional<std::string>& token) {
  return token && token->find_first_not_of(" \t\n\v\f\r") != std::string::npos;
}

Ref oauth_provider_status(Call, std::string provider_name, OptionalPath auth_file) {
  auto store = open_oauth_store(auth_file);
  if (!store) return nullptr;
  auto record = read_provider(*store, provider_name);
  if (!record) return nullptr;
  std::string path = store->path().string();
  if (!base::utf8_valid(path)) return raise(PyExc_RuntimeError, "{}", kInvalidUtf8Path);

  base::Json status{{"provider_name", provider_name}, {"auth_file", std::move(path)}};
  if (const auto& found = *record) {
    status["logged_in"] = true;
    status["record"] = found->status_value();
    status["account"] = status["record"]["account"];
    status["has_access_token"] = has_text(found->tokens.access_token);
    status["has_refresh_token"] = has_text(found->tokens.refresh_token);
    status["last_refresh_at"] = status["record"]["last_refresh_at"];
  } else {
    status["logged_in"] = false;
    status["record"] = nullptr;
    status["account"] = nullptr;
    status["has_access_token"] = false;
    status["has_refresh_token"] = false;
    status["last_refresh_at"] = nullptr;
  }
  return conversion::json_to_py(status);
}

Ref oauth_provider_redacted_record(Call, std::string provider_name, OptionalPath auth_file) {
  auto store = open_oauth_store(auth_file);
  if (!store) return nullptr;
  auto record = read_provider(*store, provider_name);
  if (!record) return nullptr;
  if (!*record) return Ref::borrow(Py_None);
  return conversion::json_to_py((*record)->redacted_value());
}

}  // namespace

Ref create_oauth_provider_status(PyObject* module) {
  return make_function(function<kOAuthProviderStatus, oauth_provider_status>(
                           "Return OAuth login status for a provider without exposing tokens."),
                       module);
}

Ref create_oauth_provider_redacted_record(PyObject* module) {
  return make_function(function<kOAuthProviderRedactedRecord, oauth_provider_redacted_record>(
                           "Return the stored OAuth record for a provider with its tokens redacted."),
                       module);
}

}  // namespace quorvantis::python::model_api
