#pragma once
// Reading a stored background attempt. A pass over every attempt of a namespace decodes each one,
// and through the generic reader most of that time goes into building the record's JSON first.

#include <optional>
#include <string_view>

#include "quorvantis/session/background.hpp"
#include "quorvantis/session/store_error.hpp"

namespace quorvantis::storage::background {

// The record of the text the store writes, read without building its JSON; none for any other
// text (spaces, another order, escapes, non-ASCII, nulls, a trace context, ...).
std::optional<session::BackgroundSubagentRecord> read_written_background_record(std::string_view text);

// A stored row's record: the text the store writes is read directly, any other by the record's
// codec, with its rules and its failures.
session::StoreResult<session::BackgroundSubagentRecord> read_background_record(std::string_view text);

}  // namespace quorvantis::storage::background
