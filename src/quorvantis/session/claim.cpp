#include "quorvantis/session/claim.hpp"

#include "quorvantis/base/utf8.hpp"

namespace quorvantis::session {

bool HitlResumeClaim::is_valid_preflight() const {
  return state == HitlResumeClaimState::preflight && !base::trim_white_space(claim_id).empty();
}

void ContinuationEffectState::insert_into(base::JsonObject& metadata) const {
  metadata.insert_or_assign(std::string(kContinuationEffectKey),
                            base::Json{{"phase", "started"}, {"outcome", "indeterminate"}});
}

}  // namespace quorvantis::session

namespace quorvantis::base {
template struct Codec<session::HitlResumeClaim>;
}  // namespace quorvantis::base
