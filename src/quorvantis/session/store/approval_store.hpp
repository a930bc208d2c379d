#pragma once
// The store's approval and deferred-tool records of a run.

#include <vector>

#include "quorvantis/core/ids.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/store/future.hpp"

namespace quorvantis::session {

class ApprovalStore {
 public:
  virtual ~ApprovalStore() = default;

  virtual StoreFuture<void> append_approval(ApprovalRecord record) = 0;
  virtual StoreFuture<std::vector<ApprovalRecord>> load_approvals(const core::SessionId& session_id,
                                                                  const core::RunId& run_id) = 0;
  virtual StoreFuture<void> append_deferred_tool(DeferredToolRecord record) = 0;
  virtual StoreFuture<std::vector<DeferredToolRecord>> load_deferred_tools(const core::SessionId& session_id,
                                                                           const core::RunId& run_id) = 0;
};

}  // namespace quorvantis::session
