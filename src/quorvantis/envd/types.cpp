// The one file that compiles the codecs of the envd environment records.
#include "quorvantis/envd/types.hpp"

#include "quorvantis/base/record_codec.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::EnvironmentCapabilities);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::EnvironmentDescriptor);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::MountBackendDescriptor);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::MountDescriptor);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::ResourceRef);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::ProcessSnapshot);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::OperationRecord);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::EffectRecord);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::types::EnvironmentStateSnapshot);
