#pragma once

// Included by the one source file that compiles a record's codec.
#include "quorvantis/base/record.hpp"

#define QUORVANTIS_DEFINE_RECORD(...) template struct ::quorvantis::base::Codec<__VA_ARGS__>
