#pragma once
// What every record codec promises of a value it read: written back, the text reads again and writes
// the same once more.
#include <string_view>

#include "fuzz_target.hpp"
#include "quorvantis/base/record.hpp"

namespace quorvantis::fuzz {

template <class T>
void check_round_trip(const T& read) {
  auto written = base::try_to_json_text(read);
  if (!written) return;  // a value the writer refuses (such as a non-finite number) is its own error
  auto again = base::from_json_text<T>(*written);
  QUORVANTIS_FUZZ_CHECK(again.has_value());
  QUORVANTIS_FUZZ_CHECK(base::try_to_json_text(*again) == written);
}

template <class T>
void round_trip(std::string_view text) {
  if (auto read = base::from_json_text<T>(text)) check_round_trip(*read);
}

}  // namespace quorvantis::fuzz
