#pragma once
// Run admission and control: the records that let several hosts share one store with one writer
// per run, the deletion fence of a session, and durable steer and interrupt intents.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/session/run_record.hpp"

namespace quorvantis::session {

struct ManagedRunTarget {
  std::string namespace_id{};
  std::string session_id{};
  std::string run_id{};
  bool operator==(const ManagedRunTarget&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using T = ManagedRunTarget;
    return std::make_tuple(field("namespace_id", &T::namespace_id), field("session_id", &T::session_id),
                           field("run_id", &T::run_id));
  }
};

struct ManagedSessionTarget {
  std::string namespace_id{};
  std::string session_id{};
  bool operator==(const ManagedSessionTarget&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("namespace_id", &ManagedSessionTarget::namespace_id),
                           field("session_id", &ManagedSessionTarget::session_id));
  }
};

// Makes one host the only writer of one run.
struct RunAdmissionLease {
  static constexpr std::string_view kSchema = core::schema::kRunAdmissionLease;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  ManagedRunTarget target{};
  std::string admission_id{};
  std::string host_instance_id{};
  std::uint64_t fencing_generation = 0;
  base::Timestamp lease_expires_at{};
  base::Timestamp heartbeat_at{};
  std::string command_fingerprint{};
  std::string idempotency_key{};

  bool operator==(const RunAdmissionLease&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using L = RunAdmissionLease;
    return std::make_tuple(field("target", &L::target), field("admission_id", &L::admission_id),
                           field("host_instance_id", &L::host_instance_id),
                           field("fencing_generation", &L::fencing_generation),
                           field("lease_expires_at", &L::lease_expires_at), field("heartbeat_at", &L::heartbeat_at),
                           field("command_fingerprint", &L::command_fingerprint),
                           field("idempotency_key", &L::idempotency_key));
  }
};

struct RunAdmissionReceipt {
  static constexpr std::string_view kSchema = core::schema::kRunAdmissionReceipt;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  RunRecord run{};
  RunAdmissionLease lease{};
  // A repeat of an earlier command with the same idempotency key and fingerprint.
  bool idempotent_replay = false;

  bool operator==(const RunAdmissionReceipt&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = RunAdmissionReceipt;
    return std::make_tuple(field("run", &R::run), field("lease", &R::lease),
                           field("idempotent_replay", &R::idempotent_replay));
  }
};

// The command of `acquire_run_admission`: the run to admit and what the lease is formed from.
struct AcquireRunAdmission {
  RunRecord run{};
  std::string namespace_id{};
  std::string host_instance_id{};
  std::string admission_id{};
  std::string idempotency_key{};
  std::string command_fingerprint{};
  // The waiting run the new run resumes, and the id of that run's preflight resume claim: both or
  // neither.
  std::optional<core::RunId> replace_waiting_run_id{};
  std::optional<std::string> preflight_claim_id{};
  base::Timestamp lease_expires_at{};
};

// The statuses a managed-session update may set.
enum class ManagedSessionStatus { active, archived };

// The command of `update_managed_session` (in memory only): which session, the key of its receipt,
// and the changes; an absent change leaves the field alone.
struct UpdateManagedSession {
  core::SessionId session_id{};
  std::string idempotency_key{};
  // Present: the new title; a present empty value clears it.
  std::optional<std::optional<std::string>> title{};
  std::optional<std::optional<std::string>> profile{};
  // A patch: null removes a key, any other value sets it.
  base::JsonObject metadata{};
  std::optional<ManagedSessionStatus> status{};
  // The revision the caller based the command on.
  std::uint64_t expected_revision = 0;
};

struct FenceStable {
  static constexpr std::string_view kKind = "stable";
  bool operator==(const FenceStable&) const = default;
};
struct FenceDeleting {
  static constexpr std::string_view kKind = "deleting";
  std::string fence_id{};
  std::uint64_t expected_revision = 0;
  std::string requested_by{};
  base::Timestamp started_at{};
  bool operator==(const FenceDeleting&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using F = FenceDeleting;
    return std::make_tuple(field("fence_id", &F::fence_id), field("expected_revision", &F::expected_revision),
                           field("requested_by", &F::requested_by), field("started_at", &F::started_at));
  }
};
struct FenceDeleted {
  static constexpr std::string_view kKind = "deleted";
  std::string fence_id{};
  base::Timestamp deleted_at{};
  bool operator==(const FenceDeleted&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("fence_id", &FenceDeleted::fence_id), field("deleted_at", &FenceDeleted::deleted_at));
  }
};
// Tagged by "state".
using SessionDeletionFence = std::variant<FenceStable, FenceDeleting, FenceDeleted>;

// What a continuation checks a session against before it writes into it (in memory only).
struct SessionContinuationFence {
  std::string namespace_id{};
  std::string session_id{};
  // The id of a deletion in progress or complete.
  std::optional<std::string> deletion_fence_id{};
  std::uint64_t revision = 0;
  // Not deleted, and no deletion fence.
  bool accepts_continuation = false;
  bool operator==(const SessionContinuationFence&) const = default;
};

struct SteerEffect {
  static constexpr std::string_view kKind = "steer";
  std::string text{};
  bool operator==(const SteerEffect&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("text", &SteerEffect::text)); }
};
struct InterruptEffect {
  static constexpr std::string_view kKind = "interrupt";
  std::optional<std::string> reason{};
  bool operator==(const InterruptEffect&) const = default;
  template <class = void>
  static constexpr auto fields() { return std::make_tuple(base::field("reason", &InterruptEffect::reason)); }
};
using DurableRunControlEffect = std::variant<SteerEffect, InterruptEffect>;

enum class DurableRunControlStatus { pending, delivered, consumed, reconciled };
BOOST_DESCRIBE_ENUM(DurableRunControlStatus, pending, delivered, consumed, reconciled)

struct DurableControlReceipt {
  static constexpr std::string_view kSchema = core::schema::kDurableControlReceipt;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  std::string receipt_id{};
  ManagedRunTarget target{};
  std::string operation_id{};
  std::string operation{};
  std::string idempotency_key{};
  std::string command_fingerprint{};
  std::uint64_t fencing_generation = 0;
  std::string state{};
  base::Timestamp created_at{};

  bool operator==(const DurableControlReceipt&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using R = DurableControlReceipt;
    return std::make_tuple(field("receipt_id", &R::receipt_id), field("target", &R::target),
                           field("operation_id", &R::operation_id), field("operation", &R::operation),
                           field("idempotency_key", &R::idempotency_key),
                           field("command_fingerprint", &R::command_fingerprint),
                           field("fencing_generation", &R::fencing_generation), field("state", &R::state),
                           field("created_at", &R::created_at));
  }
};

struct AdmitRunControl;

inline constexpr std::string_view kInvalidControlTransition = "invalid durable run control state transition";

struct DurableRunControlIntent {
  static constexpr std::string_view kSchema = core::schema::kDurableRunControlIntent;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  std::string operation_id{};
  ManagedRunTarget target{};
  std::string authority_binding{};
  std::string admission_id{};
  std::string host_instance_id{};
  std::uint64_t fencing_generation = 0;
  std::string idempotency_key{};
  std::string command_fingerprint{};
  DurableControlReceipt receipt{};
  DurableRunControlEffect effect{};
  DurableRunControlStatus status = DurableRunControlStatus::pending;
  base::Timestamp created_at{};
  std::optional<base::Timestamp> delivered_at{};
  std::optional<base::Timestamp> consumed_at{};
  std::optional<base::Timestamp> reconciled_at{};

  // Whether this stored intent is `command` admitted against the same admission (the creation
  // time aside).
  bool matches_admission(const AdmitRunControl& command) const;
  // One step of the state machine; a repeat of the current status changes nothing.
  std::expected<void, std::string_view> advance(DurableRunControlStatus next, base::Timestamp at);

  bool operator==(const DurableRunControlIntent&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using I = DurableRunControlIntent;
    return std::make_tuple(
        field("operation_id", &I::operation_id), field("target", &I::target),
        field("authority_binding", &I::authority_binding), field("admission_id", &I::admission_id),
        field("host_instance_id", &I::host_instance_id), field("fencing_generation", &I::fencing_generation),
        field("idempotency_key", &I::idempotency_key), field("command_fingerprint", &I::command_fingerprint),
        field("receipt", &I::receipt), field("effect", &I::effect), field("status", &I::status),
        field("created_at", &I::created_at), field("delivered_at", &I::delivered_at),
        field("consumed_at", &I::consumed_at), field("reconciled_at", &I::reconciled_at));
  }
};

// The command of `admit_run_control`.
struct AdmitRunControl {
  DurableRunControlEffect effect{};
  RunAdmissionLease lease{};
  std::string authority_binding{};
  std::string operation_id{};
  std::string receipt_id{};
  std::string idempotency_key{};
  std::string command_fingerprint{};
  base::Timestamp created_at{};

  // The pending intent of this command under its lease.
  DurableRunControlIntent into_intent() &&;
};

}  // namespace quorvantis::session

namespace quorvantis::base {

template <>
struct VariantTag<session::SessionDeletionFence> {
  static constexpr std::string_view key = "state";
  static constexpr std::string_view name = "SessionDeletionFence";
};

template <>
struct VariantTag<session::DurableRunControlEffect> {
  static constexpr std::string_view key = "kind";
  static constexpr std::string_view name = "DurableRunControlEffect";
};

}  // namespace quorvantis::base

QUORVANTIS_DECLARE_RECORD(quorvantis::session::ManagedRunTarget);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::ManagedSessionTarget);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::RunAdmissionLease);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::RunAdmissionReceipt);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::SessionDeletionFence);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DurableRunControlEffect);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DurableControlReceipt);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::DurableRunControlIntent);
