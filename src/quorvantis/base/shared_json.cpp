#include "quorvantis/base/shared_json.hpp"

#include "quorvantis/base/writer.hpp"

namespace quorvantis::base {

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

std::size_t with_slack(std::size_t hint) { return hint + hint / 16 + 16; }

SharedJson SharedJson::object_text(std::string text) {
  SharedJson value;
  value.node_ = std::make_shared<Node>(std::move(text));
  return value;
}

SharedJson SharedJson::borrowed_text(std::string_view text, std::shared_ptr<void> owner) {
  SharedJson value;
  value.node_ = std::make_shared<Node>(text, std::move(owner));
  return value;
}

void SharedJson::build() const {
  Node& node = *node_;
  std::call_once(node.building, [&node] {
    if (node.from_text) {
      node.value = Json::parse(*node.text.load(std::memory_order_acquire));
    } else {
      node.value = Json(std::string(node.borrowed));
    }
    node.built.store(true, std::memory_order_release);
  });
}

std::optional<std::string_view> SharedJson::string_value() const {
  if (!node_) return std::nullopt;
  if (unbuilt_borrowed()) return node_->borrowed;
  if (unbuilt()) return std::nullopt;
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
  if (unbuilt()) {
    writer.reserve(with_slack(node_->borrowed.size() + 2));
    writer.value(node_->borrowed);
  } else {
    writer.reserve(with_slack(text_size_hint(node_->value)));
    writer.value(node_->value);
  }
  auto* fresh = new std::string(writer.take());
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
