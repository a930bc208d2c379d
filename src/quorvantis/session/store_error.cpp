#include "quorvantis/session/store_error.hpp"

namespace quorvantis::session {

SessionStoreError SessionStoreError::unsupported() { return failed(std::string(kUnsupportedStoreOperation)); }

std::string_view SessionStoreError::prefix(Kind kind) {
  switch (kind) {
    case Kind::NotFound: return "session record not found: ";
    case Kind::AlreadyExists: return "session record already exists: ";
    case Kind::RecordConflict: return "session record conflict: ";
    case Kind::StaleFence: return "session stale fence: ";
    case Kind::IdempotencyConflict: return "session idempotency conflict: ";
    case Kind::QuotaExceeded: return "session quota exceeded: ";
    case Kind::RunConflict: return "session run conflict: ";
    case Kind::TemporarilyUnavailable: return "session store temporarily unavailable: ";
    case Kind::Failed: break;
  }
  return "session store failed: ";
}

std::string SessionStoreError::display() const {
  std::string out(prefix(kind_));
  out += detail_;
  return out;
}

}  // namespace quorvantis::session
