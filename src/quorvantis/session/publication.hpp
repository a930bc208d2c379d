#pragma once
// The outbox entry that carries a run's committed stream evidence to the stream archive and the
// replay event log, with its deterministic id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/describe/enum.hpp>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"
#include "quorvantis/core/protocol.hpp"
#include "quorvantis/stream/display_message.hpp"
#include "quorvantis/stream/replay.hpp"
#include "quorvantis/stream/stream_record.hpp"

namespace quorvantis::session {

enum class StreamPublicationTarget { archive, replay };
BOOST_DESCRIBE_ENUM(StreamPublicationTarget, archive, replay)

// The deliveries a run-evidence commit requests.
struct StreamPublicationTargets {
  bool archive = false;
  bool replay = false;
  bool operator==(const StreamPublicationTargets&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    return std::make_tuple(field("archive", &StreamPublicationTargets::archive),
                           field("replay", &StreamPublicationTargets::replay));
  }
};

inline constexpr std::string_view kPublicationIdPrefix = "publication-sha256:";

// "publication-sha256:" and the framed digest of the session and run ids.
std::string publication_id_for(std::string_view session_id, std::string_view run_id);

struct PendingStreamPublication {
  static constexpr std::string_view kSchema = core::schema::kStreamPublication;
  static constexpr std::uint32_t kVersion = 1;
  static constexpr bool kAcceptsBareV0 = false;

  std::string publication_id{};
  core::SessionId session_id{};
  core::RunId run_id{};
  std::vector<stream::AgentStreamRecord> stream_records{};
  std::vector<stream::DisplayMessage> display_messages{};
  std::vector<stream::ReplayEvent> replay_events{};
  std::optional<stream::ReplaySnapshot> display_snapshot{};
  bool archive_pending = false;
  bool replay_pending = false;
  base::Timestamp created_at{};

  // The entry with its derived id, empty lists and no snapshot.
  static PendingStreamPublication create(core::SessionId session_id, core::RunId run_id, bool archive_pending,
                                         bool replay_pending, base::Timestamp created_at);

  bool operator==(const PendingStreamPublication&) const = default;
  template <class = void>
  static constexpr auto fields() {
    using base::field;
    using P = PendingStreamPublication;
    return std::make_tuple(field("publication_id", &P::publication_id), field("session_id", &P::session_id),
                           field("run_id", &P::run_id),
                           field("stream_records", &P::stream_records).defaulted().skip_if_empty(),
                           field("display_messages", &P::display_messages).defaulted().skip_if_empty(),
                           field("replay_events", &P::replay_events).defaulted().skip_if_empty(),
                           field("display_snapshot", &P::display_snapshot),
                           field("archive_pending", &P::archive_pending), field("replay_pending", &P::replay_pending),
                           field("created_at", &P::created_at));
  }
};

}  // namespace quorvantis::session

QUORVANTIS_DECLARE_RECORD(quorvantis::session::StreamPublicationTargets);
QUORVANTIS_DECLARE_RECORD(quorvantis::session::PendingStreamPublication);
