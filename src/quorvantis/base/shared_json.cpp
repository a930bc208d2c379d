#include "quorvantis/base/shared_json.hpp"

#include "quorvantis/base/writer.hpp"

namespace quorvantis::base {

Json& SharedJson::mutate() {
  if (!node_) {
    node_ = std::make_shared<Node>(Json());
  } else if (node_.use_count() != 1) {
    node_ = std::make_shared<Node>(Json(node_->value));
  } else {
    // Sole holder: whatever the last other holder did with the node happens before this write.
    std::atomic_thread_fence(std::memory_order_acquire);
    delete node_->text.exchange(nullptr, std::memory_order_acq_rel);
    node_->host.reset();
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
  writer.value(node_->value);
  auto* fresh = new std::string(writer.take());
  const std::string* expected = nullptr;
  // Two threads may write it at once; the first to publish wins and the other's text goes.
  if (!node_->text.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
    delete fresh;
    return *expected;
  }
  return *fresh;
}

}  // namespace quorvantis::base
