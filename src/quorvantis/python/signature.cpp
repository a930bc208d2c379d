#include "quorvantis/python/signature.hpp"

#include <cmath>

#include <fmt/ranges.h>

namespace quorvantis::python::detail {

std::string default_text(NoneDefault) { return "None"; }

std::string default_text(bool value) { return value ? "True" : "False"; }

std::string default_text(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Python's repr of a float always shows it is one: 1.0, not 1.
  std::string text = fmt::format("{}", value);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

std::string default_text(const char* value) {
  std::string text = "'";
  for (const char* c = value; *c; ++c) {
    if (*c == '\\' || *c == '\'') text += '\\';
    text += *c;
  }
  return text + "'";
}

std::string parameter_list(std::span<const ParamInfo> params, std::span<const std::string> defaults,
                           std::string_view first, std::span<const std::string> annotations) {
  std::vector<std::string> parts;
  if (!first.empty()) parts.emplace_back(first);
  for (std::size_t i = 0; i < params.size(); ++i) {
    const ParamInfo& param = params[i];
    if (param.kind == ParamKind::keyword_only && (i == 0 || params[i - 1].kind != ParamKind::keyword_only)) {
      parts.emplace_back("*");
    }
    if (annotations.empty()) {
      parts.push_back(param.required ? std::string(param.name)
                                     : fmt::format("{}={}", param.name, defaults[i]));
    } else {
      parts.push_back(param.required ? fmt::format("{}: {}", param.name, annotations[i])
                                     : fmt::format("{}: {} = {}", param.name, annotations[i], defaults[i]));
    }
    bool last_positional_only = param.kind == ParamKind::positional_only &&
                                (i + 1 == params.size() || params[i + 1].kind != ParamKind::positional_only);
    if (last_positional_only) parts.emplace_back("/");
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace quorvantis::python::detail
