#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// Times, a clock, identities and a round-trip check shared by the session's tests.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/time.hpp"
#include "quorvantis/core/ids.hpp"

namespace quorvantis::session::test_support {

// The instant an RFC 3339 text names; the texts are the test's own, so they always parse.
inline base::Timestamp at(std::string_view text) { return *base::parse_rfc3339(text); }

inline const base::ManualClock kClock(at("2026-01-01T00:00:00Z"));

inline const core::SessionId kSession("s");
inline const core::RunId kRun("r");

// Reads `text` as a `T` and checks that writing it back gives the very same text.
template <class T>
void expect_round_trip(const std::string& text) {
  auto read = base::from_json_text<T>(text);
  ASSERT_TRUE(read.has_value()) << text << ": " << read.error().display();
  EXPECT_EQ(base::to_json_text(*read), text);
}

}  // namespace quorvantis::session::test_support
