#include "quorvantis/oauth/headers.hpp"

#include <algorithm>

#include "quorvantis/base/ascii.hpp"

namespace quorvantis::oauth {

namespace {

bool named_one_of(std::string_view name, std::span<const std::string_view> names) {
  return std::any_of(names.begin(), names.end(),
                     [&](std::string_view candidate) { return base::equals_ignoring_ascii_case(name, candidate); });
}

bool is_extracted(std::string_view name) {
  return named_one_of(name, kSessionHeaderNames) || named_one_of(name, kThreadHeaderNames);
}

}  // namespace

void remove_case_insensitive_headers(HeaderMap& headers, std::span<const std::string_view> names) {
  std::erase_if(headers, [&](const auto& entry) { return named_one_of(entry.first, names); });
}

HeaderMap extract_case_insensitive_headers(const HeaderMap& headers) {
  HeaderMap extracted;
  for (const auto& [name, value] : headers) {
    if (is_extracted(name)) extracted.insert_or_assign(name, value);
  }
  return extracted;
}

void restore_case_insensitive_headers(HeaderMap& headers, const HeaderMap& extracted) {
  const auto any_of_family = [&](std::span<const std::string_view> family) {
    return std::any_of(extracted.begin(), extracted.end(),
                       [&](const auto& entry) { return named_one_of(entry.first, family); });
  };
  if (any_of_family(kSessionHeaderNames)) remove_case_insensitive_headers(headers, kSessionHeaderNames);
  if (any_of_family(kThreadHeaderNames)) remove_case_insensitive_headers(headers, kThreadHeaderNames);
  for (const auto& [name, value] : extracted) {
    const std::string_view own[] = {name};
    remove_case_insensitive_headers(headers, own);
    headers.insert_or_assign(name, value);
  }
}

}  // namespace quorvantis::oauth
