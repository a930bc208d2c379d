#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// The projection context shared by the display projection tests.

#include "quorvantis/stream/display_message.hpp"

namespace quorvantis::stream::test_support {

inline const DisplayProjectionContext kContext{.session_id = "s1", .run_id = "r1"};

}  // namespace quorvantis::stream::test_support
