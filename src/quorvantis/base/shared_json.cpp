#include "quorvantis/base/shared_json.hpp"

#include <algorithm>
#include <variant>

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::base {

namespace {

// About the length of the value's compact text, so that the writer of a large value allocates its
// buffer once: every text and key at its length, a little for everything else.
std::size_t text_size_hint(const Json& json) {
  switch (json.type()) {
    case Json::value_t::string:
      return json.get_ref<const Json::string_t&>().size() + 2;
    case Json::value_t::array: {
      std::size_t size = 2;
      for (const auto& element : json.get_ref<const Json::array_t&>()) size += text_size_hint(element) + 1;
      return size;
    }
    case Json::value_t::object: {
      std::size_t size = 2;
      for (const auto& [name, element] : json.get_ref<const Json::object_t&>()) {
        size += name.size() + 4 + text_size_hint(element);
      }
      return size;
    }
    default:
      return 24;
  }
}

// Room for the text of a value whose plain size is `hint`: a few escapes fit without a second buffer.
std::size_t with_slack(std::size_t hint) { return hint + hint / 16 + 16; }

// One member of an object written from parts: a value, a shared value's text, or a deferred array.
using MemberPart = std::variant<const Json*, const SharedJson*, const DeferredMember*>;
using Member = std::pair<std::string_view, MemberPart>;

// The members in the order the object's value keeps them, which is the order its text has.
void sort_members(std::vector<Member>& members) {
  std::ranges::sort(members, [](const Member& a, const Member& b) { return a.first < b.first; });
}

// The text written, in order: the writer's pieces and the texts spliced between them.
class AppendSink final : public TextSink {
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
    const std::size_t end = json_plain_run_end(s, i);
    out.append(s.data() + i, end - i);
    i = end;
    if (i == s.size()) break;
    std::size_t length = 1;
    if (static_cast<unsigned char>(s[i]) >= 0x80) {
      // A valid sequence stays as it is in both literals; an invalid byte becomes U+FFFD in the
      // inner one, which the outer keeps.
      length = utf8_sequence_length(s, i);
      if (length != 0) {
        out.append(s.data() + i, length);
        i += length;
        continue;
      }
      length = 1;
    }
    // The inner escape, its quotes dropped, escaped again.
    inner.clear();
    append_json_string(inner, s.substr(i, length));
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
  Writer writer{sink};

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
      // A text stands in for a member of the same name, as it does in the built value.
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
      append_json_string(out, value.text());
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
    size += text_size_hint(element.value) + 1;
    for (const auto& [name, text] : element.texts) size += name.size() + 6 + text_size(text);
  }
  return size;
}

}  // namespace

Json DeferredMember::value() const {
  Json array = Json::array();
  for (const auto& element : elements) {
    Json item = element.value;
    for (const auto& [name, text] : element.texts) item[name] = text.text();
    array.push_back(std::move(item));
  }
  return array;
}

void add_deferred_members(Json& object, std::vector<DeferredMember> members) {
  for (auto& member : members) {
    if (!object.contains(member.key)) object[member.key] = member.value();
  }
}

SharedJson SharedJson::with_deferred_members(Json object, std::vector<DeferredMember> members) {
  std::erase_if(members, [&](const DeferredMember& member) { return object.contains(member.key); });
  if (members.empty() || !object.is_object()) return SharedJson(std::move(object));
  SharedJson value;
  value.node_ = std::make_shared<Node>(std::move(object), std::move(members));
  return value;
}

bool SharedJson::deferred_contains(std::string_view key) const {
  return std::ranges::any_of(node_->deferred, [&](const DeferredMember& member) { return member.key == key; });
}

SharedJson SharedJson::borrowed_text(std::string_view text, std::shared_ptr<void> owner) {
  SharedJson value;
  value.node_ = std::make_shared<Node>(text, std::move(owner));
  return value;
}

void SharedJson::build() const {
  Node& node = *node_;
  std::call_once(node.building, [&node] {
    if (!node.deferred.empty()) {
      Json whole = node.rest;
      for (const auto& member : node.deferred) whole[member.key] = member.value();
      node.value = std::move(whole);
    } else {
      node.value = Json(std::string(node.borrowed));
    }
    node.built.store(true, std::memory_order_release);
  });
}

std::optional<std::string_view> SharedJson::string_value() const {
  if (!node_) return std::nullopt;
  if (unbuilt()) return node_->borrowed;
  if (!node_->value.is_string()) return std::nullopt;
  return std::string_view(node_->value.get_ref<const std::string&>());
}

Json& SharedJson::mutate() {
  if (!node_) {
    node_ = std::make_shared<Node>(Json());
  } else if (node_.use_count() != 1) {
    node_ = std::make_shared<Node>(Json(get()));
  } else {
    // Sole holder: whatever the last other holder did with the node happens before this write.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (unbuilt()) build();
    delete node_->text.exchange(nullptr, std::memory_order_acq_rel);
    node_->host.reset();
    node_->owner.reset();
    node_->borrowed = {};
    node_->rest = Json();
    node_->deferred.clear();
  }
  return node_->value;
}

const std::string& SharedJson::text() const {
  if (!node_) {
    static const std::string null_text = "null";
    return null_text;
  }
  if (const std::string* written = node_->text.load(std::memory_order_acquire)) return *written;
  Writer writer;
  std::string parts_text;
  if (!node_->deferred.empty()) {
    std::size_t hint = text_size_hint(node_->rest);
    std::vector<Member> members;
    members.reserve(node_->rest.size() + node_->deferred.size());
    for (const auto& [name, value] : node_->rest.get_ref<const Json::object_t&>()) members.emplace_back(name, &value);
    for (const auto& member : node_->deferred) {
      members.emplace_back(member.key, &member);
      hint += deferred_size_hint(member);
    }
    parts_text.reserve(with_slack(hint));
    PartsWriter{parts_text}.members(members);
  } else if (unbuilt()) {
    writer.reserve(with_slack(node_->borrowed.size() + 2));
    writer.value(node_->borrowed);
  } else {
    writer.reserve(with_slack(text_size_hint(node_->value)));
    writer.value(node_->value);
  }
  auto* fresh = new std::string(node_->deferred.empty() ? writer.take() : std::move(parts_text));
  const std::string* expected = nullptr;
  // Two threads may write it at once; the first to publish wins and the other's text goes.
  if (!node_->text.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

std::shared_ptr<const std::string> SharedJson::shared_text() const {
  const std::string& written = text();
  if (!node_) return std::make_shared<const std::string>(written);
  return std::shared_ptr<const std::string>(node_, &written);
}

}  // namespace quorvantis::base
