#include "quorvantis/session/background.hpp"

#include "quorvantis/base/record_codec.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableBackgroundSubagentOwnerLease);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableBackgroundSubagentResultRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::DurableBackgroundSubagentDeliveryClaim);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::BackgroundSubagentRecord);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::BackgroundSubagentArtifact);
