#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Test helper: an audit recorder that keeps every record it is given.

#include <utility>
#include <vector>

#include "quorvantis/transport/audit.hpp"

namespace quorvantis::transport::testing {

class RecordingRecorder final : public ProviderRequestAuditRecorder {
 public:
  void record_request(ProviderRequestAuditRecord record) override { records.push_back(std::move(record)); }
  std::vector<ProviderRequestAuditRecord> records;
};

}  // namespace quorvantis::transport::testing
