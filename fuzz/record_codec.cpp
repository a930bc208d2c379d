// The record codec reading stored JSON: the first byte picks the record, the rest is its text. What
// reads writes back as text that reads and writes the same again.
#include "fuzz_target.hpp"
#include "quorvantis/base/record.hpp"
#include "quorvantis/model/messages.hpp"
#include "quorvantis/session/approval.hpp"
#include "quorvantis/session/background.hpp"
#include "quorvantis/session/continuation.hpp"
#include "quorvantis/session/input.hpp"

using namespace quorvantis;

namespace {

template <class T>
void round_trip(std::string_view text) {
  auto read = base::from_json_text<T>(text);
  if (!read) return;
  auto written = base::try_to_json_text(*read);
  if (!written) return;  // a value the writer refuses (such as a non-finite number) is its own error
  auto again = base::from_json_text<T>(*written);
  QUORVANTIS_FUZZ_CHECK(again.has_value());
  QUORVANTIS_FUZZ_CHECK(base::try_to_json_text(*again) == written);
}

}  // namespace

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
