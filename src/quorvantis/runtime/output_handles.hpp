#pragma once
// The output pieces an agent holds by shared handle. Their definitions live with the output
// policies; the agent definition and the capability bundles only pass the handles on.

#include <memory>

namespace quorvantis::runtime {

class OutputFunction;
class OutputValidator;

using OutputFunctionPtr = std::shared_ptr<const OutputFunction>;
using OutputValidatorPtr = std::shared_ptr<const OutputValidator>;

}  // namespace quorvantis::runtime
