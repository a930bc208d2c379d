// The record codec reading stored JSON: the first byte picks the record, the rest is its text. What
// reads writes back as text that reads and writes the same again.
#include "fuzz_target.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/continuation.hpp"
#include "quorvantis/session/input.hpp"
#include "round_trip.hpp"

using namespace quorvantis;
using fuzz::round_trip;

int fuzz_record_codec(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: round_trip<std::vector<model::ModelMessage>>(text); break;
    case 1: round_trip<session::ApprovalRecord>(text); break;
    case 2: round_trip<session::SessionResumeSnapshot>(text); break;
    case 3: round_trip<session::BackgroundSubagentRecord>(text); break;
    default: round_trip<std::vector<session::InputPart>>(text); break;
  }
  return 0;
}

QUORVANTIS_FUZZ_TARGET(record_codec)
