#pragma once
// The exclusive claim a resume takes on a run waiting for human input, and the marker left in a
// run's metadata when a started continuation's effect cannot be known.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/protocol.hpp"

namespace quorvantis::session {

enum class HitlResumeClaimState { preflight, admitted, started };
BOOST_DESCRIBE_ENUM(HitlResumeClaimState, preflight, admitted, started)

struct HitlResumeClaim {
  static constexpr std::string_view kSchema = core::schema::kHitlResumeClaim;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  std::string claim_id{};
  core::SessionId session_id{};
  core::RunId run_id{};
  HitlResumeClaimState state = HitlResumeClaimState::preflight;
  base::Timestamp created_at{};

  // A new claim must be in preflight with a claim id that is not blank.
  bool is_valid_preflight() const;

  bool operator==(const HitlResumeClaim&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using C = HitlResumeClaim;
    return std::make_tuple(field("claim_id", &C::claim_id), field("session_id", &C::session_id),
                           field("run_id", &C::run_id), field("state", &C::state),
                           field("created_at", &C::created_at));
  }
};

inline constexpr std::string_view kContinuationEffectKey = "quorvantis.continuation.effect";

// A continuation started and whether it took effect is unknown.
struct ContinuationEffectState {
  // Writes {"outcome":"indeterminate","phase":"started"} under "quorvantis.continuation.effect",
  // replacing what was there.
  void insert_into(base::JsonObject& metadata) const;
};

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::HitlResumeClaim);
