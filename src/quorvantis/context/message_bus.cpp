#include "quorvantis/context/message_bus.hpp"

#include <algorithm>

#include "quorvantis/base/uuid.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::context {

namespace {

constexpr std::string_view kPlaceholder = "{{ content }}";
constexpr std::string_view kTextMember = "text";
constexpr std::string_view kMessageMember = "message";

}  // namespace

BusMessage BusMessage::text(std::string content, std::string source) {
  BusMessage message;
  message.id = base::uuid_v4_simple();
  message.content = std::move(content);
  message.source = std::move(source);
  return message;
}

BusMessage BusMessage::with_target(std::string target_name) && {
  target = std::move(target_name);
  return std::move(*this);
}

std::string BusMessage::content_text() const {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_object()) {
    for (std::string_view member : {kTextMember, kMessageMember}) {
      auto found = content.find(member);
      if (found != content.end() && found->is_string()) return found->get<std::string>();
    }
  }
  return content.dump();
}

std::string BusMessage::render_text() const {
  if (!template_text) return content_text();
  const std::string_view pattern = *template_text;
  std::string rendered;
  std::optional<std::string> text;
  std::size_t from = 0;
  for (std::size_t at = pattern.find(kPlaceholder); at != std::string_view::npos;
       at = pattern.find(kPlaceholder, from)) {
    if (!text) text = content_text();
    rendered.append(pattern.substr(from, at - from));
    rendered.append(*text);
    from = at + kPlaceholder.size();
  }
  rendered.append(pattern.substr(from));
  return rendered;
}

std::size_t MessageBus::cursor_of(std::string_view name) const {
  auto found = cursors.find(name);
  if (found == cursors.end()) return messages.size();
  return static_cast<std::size_t>(std::min<std::uint64_t>(found->second, messages.size()));
}

BusMessage MessageBus::send(BusMessage message) {
  if (message_ids.contains(message.id)) {
    auto stored = std::find_if(messages.begin(), messages.end(),
                               [&](const BusMessage& m) { return m.id == message.id; });
    if (stored != messages.end()) return *stored;
    // The id was listed without its message (a bus read from damaged state): forget the stale
    // id and store the message rather than silently dropping it.
    message_ids.erase(message.id);
  }
  message_ids.insert(message.id);
  messages.push_back(message);

  // A bound of 0 would wipe the bus and its subscribers on every send; one message is the
  // smallest bound under which the bus still works.
  const std::uint64_t bound = std::max<std::uint64_t>(maxlen, 1);
  if (messages.size() > bound) {
    const std::size_t dropped = messages.size() - static_cast<std::size_t>(bound);
    for (std::size_t i = 0; i < dropped; ++i) {
      const std::string& id = messages[i].id;
      message_ids.erase(id);
      for (auto& [subscriber, consumed] : consumed_ids) consumed.erase(id);
    }
    messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(dropped));
    for (auto& [subscriber, cursor] : cursors) {
      cursor = cursor < dropped ? 0 : std::min<std::uint64_t>(cursor - dropped, messages.size());
    }
  }
  return message;
}

void MessageBus::subscribe(const std::string& name) {
  if (is_subscribed(name)) return;
  cursors.insert_or_assign(name, messages.size());
  consumed_ids.insert_or_assign(name, std::set<std::string>{});
}

void MessageBus::unsubscribe(std::string_view name) {
  if (auto found = cursors.find(name); found != cursors.end()) cursors.erase(found);
  if (auto found = consumed_ids.find(name); found != consumed_ids.end()) consumed_ids.erase(found);
}

std::vector<BusMessage> MessageBus::peek(std::string_view name) const {
  std::vector<BusMessage> pending;
  if (!is_subscribed(name)) return pending;
  auto consumed = consumed_ids.find(name);
  const auto taken = [&](const BusMessage& m) {
    return consumed != consumed_ids.end() && consumed->second.contains(m.id);
  };
  for (std::size_t i = cursor_of(name); i < messages.size(); ++i) {
    if (messages[i].is_for(name) && !taken(messages[i])) pending.push_back(messages[i]);
  }
  return pending;
}

std::vector<BusMessage> MessageBus::consume_matching(const std::string& name,
                                                     const Predicate& accept) {
  std::vector<BusMessage> taken;
  if (!is_subscribed(name)) {
    subscribe(name);
    return taken;
  }
  auto& consumed = consumed_ids[name];
  const std::size_t start = cursor_of(name);
  std::optional<std::size_t> first_pending;
  for (std::size_t i = start; i < messages.size(); ++i) {
    const BusMessage& message = messages[i];
    if (!message.is_for(name) || consumed.contains(message.id)) continue;
    if (accept(message)) {
      consumed.insert(message.id);
      taken.push_back(message);
    } else if (!first_pending) {
      first_pending = i;
    }
  }
  cursors[name] = first_pending.value_or(messages.size());
  return taken;
}

std::vector<BusMessage> MessageBus::consume(const std::string& name) {
  return consume_matching(name, [](const BusMessage&) { return true; });
}

std::size_t MessageBus::mark_consumed(std::string_view name,
                                      const std::set<std::string>& ids) {
  if (ids.empty() || !is_subscribed(name)) return 0;
  auto consumed = consumed_ids.find(name);
  if (consumed == consumed_ids.end()) consumed = consumed_ids.emplace(name, std::set<std::string>{}).first;
  std::size_t count = 0;
  for (std::size_t i = cursor_of(name); i < messages.size(); ++i) {
    const BusMessage& message = messages[i];
    if (ids.contains(message.id) && message.is_for(name) &&
        consumed->second.insert(message.id).second) {
      ++count;
    }
  }
  return count;
}

}  // namespace quorvantis::context

QUORVANTIS_DEFINE_RECORD(quorvantis::context::BusMessage);
QUORVANTIS_DEFINE_RECORD(quorvantis::context::MessageBus);
