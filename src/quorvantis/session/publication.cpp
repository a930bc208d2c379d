#include "quorvantis/session/publication.hpp"

#include <utility>

#include "quorvantis/session/digest.hpp"
#include "quorvantis/base/record_codec.hpp"

namespace quorvantis::session {

std::string publication_id_for(std::string_view session_id, std::string_view run_id) {
  return std::string(kPublicationIdPrefix) + FramedDigest().part(session_id).part(run_id).finish_hex();
}

PendingStreamPublication PendingStreamPublication::create(core::SessionId session_id, core::RunId run_id,
                                                          bool archive_pending, bool replay_pending,
                                                          base::Timestamp created_at) {
  PendingStreamPublication out;
  out.publication_id = publication_id_for(session_id.view(), run_id.view());
  out.session_id = std::move(session_id);
  out.run_id = std::move(run_id);
  out.archive_pending = archive_pending;
  out.replay_pending = replay_pending;
  out.created_at = created_at;
  return out;
}

}  // namespace quorvantis::session

QUORVANTIS_DEFINE_RECORD(quorvantis::session::StreamPublicationTargets);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::PendingStreamPublication);
