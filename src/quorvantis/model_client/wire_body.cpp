#include "quorvantis/model_client/wire_body.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::model_client {

namespace {

using base::Json;
using base::SharedJson;
using providers::DeferredMember;

// One member of an object written from parts: a value, a shared value's text, or a deferred array.
using MemberPart = std::variant<const Json*, const SharedJson*, const DeferredMember*>;
using Member = std::pair<std::string_view, MemberPart>;

// The members in the order the object's value keeps them, which is the order its text has.
void sort_members(std::vector<Member>& members) {
  std::ranges::sort(members, [](const Member& a, const Member& b) { return a.first < b.first; });
}

// The text written, in order: the writer's pieces and the texts spliced between them.
class AppendSink final : public base::TextSink {
 public:
  explicit AppendSink(std::string& out) : out_(out) {}
  void consume(std::string_view text) override { out_.append(text); }

 private:
  std::string& out_;
};

// Appends the string literal of the compact text of the string `s` (the literal of its literal),
// as `append_json_string(out, <the literal of s>)` does, without writing the inner literal first.
void append_literal_of_literal(std::string& out, std::string_view s) {
  out += "\"\\\"";
  std::size_t i = 0;
  std::string inner;
  while (i < s.size()) {
    const std::size_t end = base::json_plain_run_end(s, i);
    out.append(s.data() + i, end - i);
    i = end;
    if (i == s.size()) break;
    std::size_t length = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      // A valid sequence stays as it is in both literals; an invalid byte becomes U+FFFD in the
      // inner one, which the outer keeps.
      length = base::utf8_sequence_length(s, i);
      if (length != 0) {
        out.append(s.data() + i, length);
        i += length;
        continue;
      }
      length = 1;
    }
    // The inner escape, its quotes dropped, escaped again.
    inner.clear();
    base::append_json_string(inner, s.substr(i, length));
    for (const char c : std::string_view(inner).substr(1, inner.size() - 2)) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    i += length;
  }
  out += "\\\"\"";
}

struct PartsWriter {
  std::string& out;
  AppendSink sink{out};
  base::Writer writer{sink};

  void members(std::vector<Member>& members);

  void element(const DeferredMember::Element& element) {
    if (element.texts.empty() || !element.value.is_object()) {
      writer.value(element.value);
      return;
    }
    std::vector<Member> parts;
    parts.reserve(element.value.size() + element.texts.size());
    for (const auto& [name, text] : element.texts) parts.emplace_back(name, &text);
    for (const auto& [name, value] : element.value.get_ref<const Json::object_t&>()) {
      // A text stands in for a member of the same name, as it does in the whole value.
      const bool replaced = std::ranges::any_of(element.texts, [&](const auto& text) { return text.first == name; });
      if (!replaced) parts.emplace_back(name, &value);
    }
    members(parts);
  }

  // The literal of a shared value's text goes straight into the output, after what the writer holds.
  void text(const SharedJson& value) {
    writer.written_value("");
    writer.flush();
    if (const auto string = value.string_value()) {
      append_literal_of_literal(out, *string);
    } else {
      base::append_json_string(out, value.text());
    }
  }
};

void PartsWriter::members(std::vector<Member>& parts) {
  sort_members(parts);
  writer.begin_object();
  for (const auto& [name, part] : parts) {
    writer.key(name);
    if (const auto* value = std::get_if<const Json*>(&part)) {
      writer.value(**value);
    } else if (const auto* text = std::get_if<const SharedJson*>(&part)) {
      this->text(**text);
    } else {
      writer.begin_array();
      for (const auto& item : std::get<const DeferredMember*>(part)->elements) element(item);
      writer.end_array();
    }
  }
  writer.end_object();
  writer.flush();
}

// About the length of a shared value's compact text, read without writing it for a string.
std::size_t text_size(const SharedJson& value) {
  if (const auto string = value.string_value()) return string->size() + 2;
  return value.text().size();
}

std::size_t deferred_size_hint(const DeferredMember& member) {
  std::size_t size = member.key.size() + 6;
  for (const auto& element : member.elements) {
    size += base::text_size_hint(element.value) + 1;
    for (const auto& [name, text] : element.texts) size += name.size() + 6 + text_size(text);
  }
  return size;
}

// The member's value, the texts copied in.
Json member_value(const DeferredMember& member) {
  Json array = Json::array();
  for (const auto& element : member.elements) {
    Json item = element.value;
    for (const auto& [name, text] : element.texts) item[name] = text.text();
    array.push_back(std::move(item));
  }
  return array;
}

}  // namespace

Json WireBody::whole() && {
  if (value.is_object()) {
    for (const auto& member : deferred) {
      if (!value.contains(member.key)) value[member.key] = member_value(member);
    }
  }
  return std::move(value);
}

SharedJson WireBody::written() && {
  std::erase_if(deferred, [&](const DeferredMember& member) { return value.contains(member.key); });
  if (deferred.empty() || !value.is_object()) return SharedJson(std::move(value));
  std::size_t hint = base::text_size_hint(value);
  std::vector<Member> members;
  members.reserve(value.size() + deferred.size());
  for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) members.emplace_back(name, &member);
  for (const auto& member : deferred) {
    members.emplace_back(member.key, &member);
    hint += deferred_size_hint(member);
  }
  std::string text;
  text.reserve(base::with_slack(hint));
  PartsWriter{text}.members(members);
  return SharedJson::object_text(std::move(text));
}

void attach_deferred(transport::types::HttpRequest& request, std::vector<DeferredMember> deferred) {
  if (deferred.empty() || !request.body.is_object()) return;
  request.body = WireBody{std::move(request.body.mutate()), std::move(deferred)}.written();
}

}  // namespace quorvantis::model_client
