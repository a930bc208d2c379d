#pragma once
// The system's display projector: each raw stream record of a run becomes zero or more display
// messages, from the record and the projection context alone. Records a subagent produced carry
// its agent and source marks.

#include <memory>
#include <span>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "quorvantis/base/time.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::stream {

class DefaultDisplayMessageProjector final : public DisplayMessageProjector {
 public:
  // Messages are stamped by `clock` at projection time.
  explicit DefaultDisplayMessageProjector(std::shared_ptr<const base::Clock> clock = base::system_clock());

  // Completes without suspending.
  boost::asio::awaitable<std::vector<DisplayMessage>> project(const DisplayProjectionContext& context,
                                                              const AgentStreamRecord& record) const override;

  // The messages of every record, concatenated in record order.
  std::vector<DisplayMessage> project_records(const DisplayProjectionContext& context,
                                              std::span<const AgentStreamRecord> records) const;
  std::vector<DisplayMessage> project_record(const DisplayProjectionContext& context,
                                             const AgentStreamRecord& record) const;

 private:
  std::shared_ptr<const base::Clock> clock_;
};

}  // namespace quorvantis::stream
