#pragma once
// The in-context message bus: a bounded log of messages, each stored once per id, with a read
// position and a set of already-taken ids per subscriber. It has no lock: it is used by whoever
// holds the agent context.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"

namespace quorvantis::context {

struct BusMessage {
  std::string id;
  // A plain text message holds a JSON string.
  base::Json content;
  std::string source;
  // The one subscriber the message is for; absent means every subscriber.
  std::optional<std::string> target;
  // Presentation text in which "{{ content }}" stands for the content's text.
  std::optional<std::string> template_text;
  // A message read without its time is stamped with the time of reading.
  base::Timestamp timestamp = base::system_clock()->now();
  base::JsonObject metadata;

  bool operator==(const BusMessage&) const = default;

  // A text message with a fresh id, stamped now.
  static BusMessage text(std::string content, std::string source);
  BusMessage with_target(std::string target_name) &&;

  // The content as text: a string itself, else an object's string "text" or "message" member,
  // else its compact JSON.
  std::string content_text() const;
  // The template with each "{{ content }}" replaced by the content text, or the content text.
  std::string render_text() const;

  bool is_for(std::string_view subscriber) const { return !target || *target == subscriber; }

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("id", &BusMessage::id),
                           field("content", &BusMessage::content).defaulted(),
                           field("source", &BusMessage::source),
                           field("target", &BusMessage::target),
                           field("template", &BusMessage::template_text),
                           field("timestamp", &BusMessage::timestamp).defaulted(),
                           field("metadata", &BusMessage::metadata).defaulted().skip_if_empty());
  }
};

class MessageBus {
 public:
  static constexpr std::uint64_t kDefaultMaxlen = 500;

  using Predicate = std::function<bool(const BusMessage&)>;

  // Stores the message unless its id is already in the log, then returns the stored message.
  BusMessage send(BusMessage message);

  // A new subscriber sees only messages sent from now on; an existing one is left as it is.
  void subscribe(const std::string& name);
  void unsubscribe(std::string_view name);
  bool is_subscribed(std::string_view name) const { return cursors.find(name) != cursors.end(); }

  // Copies of the messages pending for `name`, in log order.
  std::vector<BusMessage> peek(std::string_view name) const;
  // Takes the pending messages that satisfy `accept`. A rejected message stays pending and holds
  // the cursor back, so that another consumer can still take it.
  std::vector<BusMessage> consume_matching(const std::string& name, const Predicate& accept);
  std::vector<BusMessage> consume(const std::string& name);
  // Marks the pending messages of `name` whose ids are given as taken, without returning them;
  // returns how many were marked.
  std::size_t mark_consumed(std::string_view name, const std::set<std::string>& ids);

  bool operator==(const MessageBus&) const = default;

  // Public because the bus is persisted as it stands; the operations tolerate any values here.
  std::vector<BusMessage> messages;
  std::set<std::string> message_ids;
  std::map<std::string, std::uint64_t, std::less<>> cursors;
  std::map<std::string, std::set<std::string>, std::less<>> consumed_ids;
  std::uint64_t maxlen = kDefaultMaxlen;

  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("messages", &MessageBus::messages).defaulted(),
                           field("message_ids", &MessageBus::message_ids).defaulted(),
                           field("cursors", &MessageBus::cursors).defaulted(),
                           field("consumed_ids", &MessageBus::consumed_ids).defaulted(),
                           field("maxlen", &MessageBus::maxlen).defaulted());
  }

 private:
  // The subscriber's cursor, never past the log's end.
  std::size_t cursor_of(std::string_view name) const;
};

}  // namespace quorvantis::context

QUORVANTIS_DECLARE_RECORD(quorvantis::context::BusMessage);
QUORVANTIS_DECLARE_RECORD(quorvantis::context::MessageBus);
