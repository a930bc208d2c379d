#include "quorvantis/session/input.hpp"
#include "quorvantis/base/record_codec.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::session::InputPart);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::FileRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::session::BinaryRef);
