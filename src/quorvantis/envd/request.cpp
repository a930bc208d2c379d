// The one file that compiles the codecs of the envd params and result records.
#include "quorvantis/envd/request.hpp"

#include "quorvantis/base/record_codec.hpp"

QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::InitializeEnvdRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::OpenEnvironmentRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::EnvironmentRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::EnvironmentContextRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::ShellReviewContextRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::CleanupIdleRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileReadRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileWriteRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileCreateDirRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileDeleteRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileMoveRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileCopyRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileWriteScratchRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileStatRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileListRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileGlobOptions);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileGlobRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileGrepRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::CommandRunRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::ProcessStartRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::ProcessWaitRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::ProcessInputRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::ProcessSignalRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::ProcessKillRequest);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::InitializeEnvdResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileReadResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileWriteResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::MutationResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::FileWriteScratchResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::CommandRunResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::ProcessListResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::EnvironmentContextResult);
QUORVANTIS_DEFINE_RECORD(quorvantis::envd::request::ShellReviewContextResult);
