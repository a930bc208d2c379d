#include "quorvantis/model/guard.hpp"

namespace quorvantis::model::guard {

std::atomic<bool> ALLOW_REAL_MODEL_REQUESTS{true};

}  // namespace quorvantis::model::guard
