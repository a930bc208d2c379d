#include "quorvantis/session/claim.hpp"

#include "quorvantis/base/utf8.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::session {

bool HitlResumeClaim::is_valid_preflight() const {
  return state == HitlResumeClaimState::preflight && !base::trim_white_space(claim_id).empty();
}

void ContinuationEffectState::insert_into(base::JsonObject& metadata) const {
  metadata.insert_or_assign(std::string(kContinuationEffectKey),
                            base::Json{{"phase", "started"}, {"outcome", "indeterminate"}});
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::HitlResumeClaim);
