// The codecs of the core records whose headers have no source file of their own.
#include "quorvantis/base/record_codec.hpp"
#include "quorvantis/core/events.hpp"
#include "quorvantis/core/subagent.hpp"
#include "quorvantis/core/trace.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::core::TraceContext);
QUORVANTIS_DEFINE_RECORD(quorvantis::core::SubagentLifecycleEvent);
QUORVANTIS_DEFINE_RECORD(quorvantis::core::AgentEvent);
