#pragma once
// The error of every session-store operation: nine kinds, each a fixed prefix before its detail.

#include <expected>
#include <string>
#include <string_view>

namespace quorvantis::session {

class SessionStoreError {
 public:
  enum class Kind {
    NotFound,
    AlreadyExists,
    RecordConflict,
    StaleFence,
    IdempotencyConflict,
    QuotaExceeded,
    RunConflict,
    TemporarilyUnavailable,
    Failed,
  };

  SessionStoreError(Kind kind, std::string_view detail) : kind_(kind), detail_(detail) {}

  static SessionStoreError not_found(std::string_view detail) { return {Kind::NotFound, detail}; }
  static SessionStoreError already_exists(std::string_view detail) { return {Kind::AlreadyExists, detail}; }
  static SessionStoreError record_conflict(std::string_view detail) { return {Kind::RecordConflict, detail}; }
  static SessionStoreError stale_fence(std::string_view detail) { return {Kind::StaleFence, detail}; }
  static SessionStoreError idempotency_conflict(std::string_view detail) {
    return {Kind::IdempotencyConflict, detail};
  }
  static SessionStoreError quota_exceeded(std::string_view detail) { return {Kind::QuotaExceeded, detail}; }
  static SessionStoreError run_conflict(std::string_view detail) { return {Kind::RunConflict, detail}; }
  static SessionStoreError temporarily_unavailable(std::string_view detail) {
    return {Kind::TemporarilyUnavailable, detail};
  }
  static SessionStoreError failed(std::string_view detail) { return {Kind::Failed, detail}; }
  // What a store answers for an operation it does not provide.
  static SessionStoreError unsupported();

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // The kind's prefix followed by the detail.
  std::string display() const;
  static std::string_view prefix(Kind kind);

  bool operator==(const SessionStoreError&) const = default;

 private:
  Kind kind_;
  std::string detail_;
};

template <class T>
using StoreResult = std::expected<T, SessionStoreError>;

inline constexpr std::string_view kUnsupportedStoreOperation = "session store does not support agent session management";

}  // namespace quorvantis::session
