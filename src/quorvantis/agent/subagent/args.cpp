#include "quorvantis/agent/subagent/args.hpp"

#include "quorvantis/base/record_codec.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::BlockingDelegateArgs);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::DelegateArgs);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::WaitSubagentArgs);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::SteerSubagentArgs);
QUORVANTIS_DEFINE_RECORD(quorvantis::agent::subagent::CancelSubagentArgs);
