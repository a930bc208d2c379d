#include "quorvantis/session/input.hpp"

namespace quorvantis::base {

template struct Codec<session::InputPart>;
template struct Codec<session::FileRef>;
template struct Codec<session::BinaryRef>;

}  // namespace quorvantis::base
