#include "quorvantis/model/response_parts.hpp"
#include "quorvantis/base/record_codec.hpp"

#include <utility>

#include "quorvantis/base/decode.hpp"

namespace quorvantis::model {

namespace {

constexpr std::string_view kInvalidArgumentsKind = "quorvantis_invalid_tool_arguments";

}  // namespace

ToolArguments ToolArguments::from_provider_value(const base::Json& value) {
  if (!value.is_string()) return Parsed{value};
  const auto& text = value.get_ref<const std::string&>();
  auto parsed = base::parse_json_lenient(text);
  if (parsed) return Parsed{std::move(*parsed)};
  return Invalid{text, std::move(parsed.error().message)};
}

ToolArguments ToolArguments::from_replay_value(const base::Json& value) {
  if (value.is_object()) {
    auto kind = value.find("kind");
    if (kind != value.end() && kind->is_string() &&
        kind->get_ref<const std::string&>() == kInvalidArgumentsKind) {
      auto text_member = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      return Invalid{text_member("raw"), text_member("error")};
    }
  }
  return Parsed{value};
}

base::Json ToolArguments::replay_value() const {
  struct Visitor {
    base::Json operator()(const Parsed& parsed) const { return parsed.value; }
    base::Json operator()(const RawJsonString& raw) const { return raw.text; }
    base::Json operator()(const Invalid& invalid) const {
      return base::Json{{"error", invalid.error}, {"kind", kInvalidArgumentsKind}, {"raw", invalid.raw}};
    }
  };
  return std::visit(Visitor{}, value_);
}

base::Json ToolArguments::execution_value() const {
  struct Visitor {
    base::Json operator()(const Parsed& parsed) const { return parsed.value; }
    base::Json operator()(const RawJsonString& raw) const {
      auto parsed = base::parse_json_lenient(raw.text);
      if (parsed) return std::move(*parsed);
      return raw.text;
    }
    base::Json operator()(const Invalid& invalid) const { return invalid.raw; }
  };
  return std::visit(Visitor{}, value_);
}

std::string ToolArguments::wire_json_string() const {
  struct Visitor {
    std::string operator()(const Parsed& parsed) const { return base::dump_json(parsed.value); }
    std::string operator()(const RawJsonString& raw) const { return raw.text; }
    std::string operator()(const Invalid& invalid) const { return invalid.raw; }
  };
  return std::visit(Visitor{}, value_);
}

ProviderPartInfo ProviderPartInfo::with_id(std::string new_id) && {
  if (!new_id.empty()) id = std::move(new_id);
  return std::move(*this);
}

ToolReturnPart ToolReturnPart::with_metadata(base::JsonObject new_metadata) && {
  metadata = std::move(new_metadata);
  return std::move(*this);
}

const std::string* text_of(const ModelResponsePart& part) {
  if (auto* text = std::get_if<TextPart>(&part)) return &text->text;
  if (auto* text = std::get_if<ProviderTextPart>(&part)) return &text->text;
  return nullptr;
}

const ToolCallPart* tool_call_of(const ModelResponsePart& part) {
  if (auto* call = std::get_if<ToolCallPart>(&part)) return call;
  if (auto* call = std::get_if<ProviderToolCallPart>(&part)) return &call->call;
  return nullptr;
}

}  // namespace quorvantis::model

namespace quorvantis::base {

bool ExactEquality<model::ToolArguments>::equal(const model::ToolArguments& a, const model::ToolArguments& b) {
  using Arguments = model::ToolArguments;
  const auto& x = a.value();
  const auto& y = b.value();
  if (x.index() != y.index()) return false;
  if (const auto* parsed = std::get_if<Arguments::Parsed>(&x)) {
    return exact_equal(parsed->value, std::get<Arguments::Parsed>(y).value);
  }
  return x == y;
}

void Codec<model::ToolArguments>::write(Writer& writer, const model::ToolArguments& arguments) {
  writer.value(arguments.replay_value());
}

Decoded<model::ToolArguments> Codec<model::ToolArguments>::read(const Json& value) {
  return model::ToolArguments::from_replay_value(value);
}


}  // namespace quorvantis::base

QUORVANTIS_DEFINE_RECORD(quorvantis::model::ProviderPartInfo);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ProviderInfo);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolCallPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ToolReturnPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::TextPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ProviderTextPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ThinkingPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ProviderThinkingPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ProviderToolCallPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::NativeToolCallPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::NativeToolReturnPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::FilePart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::CompactionPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ProviderOpaquePart);
QUORVANTIS_DEFINE_RECORD(quorvantis::model::ModelResponsePart);
