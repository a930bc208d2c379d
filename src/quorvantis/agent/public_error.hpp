#pragma once
// `PublicError`: which class of the package's errors module a failure of the agent classes is, and
// the text and code it is raised with. The engine decides this for every error its runs, streams,
// controls and durable runtime give, so each binding only names its own exception for a kind.

#include <cstdint>
#include <string>

#include <boost/describe/enum.hpp>

// The errors are only named here: each binding includes the one it raises.
namespace quorvantis::runtime {
class AgentError;
}  // namespace quorvantis::runtime

namespace quorvantis::environment {
class EnvironmentError;
}  // namespace quorvantis::environment

namespace quorvantis::agent {

class AgentStreamError;
class AgentControlError;
class AgentHitlError;
class BoundStreamError;
class ResultWriteError;

namespace durable {
class AgentDurabilityError;
}  // namespace durable

struct PublicError {
  // One per class of the errors module; `coded_state` is a state error raised with its `code`, and
  // `generic` the package's base class.
  enum class Kind : std::uint8_t { generic, agent, model, tool, output, cancelled, stream, state, coded_state };
  BOOST_DESCRIBE_NESTED_ENUM(Kind, generic, agent, model, tool, output, cancelled, stream, state, coded_state)

  Kind kind;
  std::string message;
  // Set for `coded_state` only.
  std::string code = {};
};

// A run failure: its kind chooses the class; a cancellation carries its reason alone and a model
// failure the model error's own text, every other kind the run error's display text.
PublicError public_error(const runtime::AgentError& error);

// A live stream's failure: a run error as above, the stream's own failures as a stream error.
PublicError public_error(const AgentStreamError& error);

// A refused control of a live run, always a coded state error.
PublicError public_error(const AgentControlError& error);

// A control of a session whose latest stream holds its lease no longer (a `run` never fills the
// slot), a coded state error as a live run's "no_active_run" refusal is.
PublicError no_active_session_run();

// Decisions that do not fit the waiting run are coded state errors; a resumed run's failure is a
// run error.
PublicError public_error(const AgentHitlError& error);

// A durable runtime's failure: its own kinds and the store and replay errors are state errors; the
// wrapped HITL, run and stream errors are classed as their own overloads class them.
PublicError public_error(const durable::AgentDurabilityError& error);

// The failure of a session's environment while an agent class exports its state.
PublicError public_error(const environment::EnvironmentError& error);

// A bound stream's finish: finishing twice is a stream error, a failed finishing task the generic
// class; the wrapped stream and durable errors are classed as above.
PublicError public_error(const BoundStreamError& error);

// A result or record that could not be written: the generic class, its text prefixed with the
// exception class a synchronous caller raises it as ("ValueError: serialization failed: …").
PublicError public_error(const ResultWriteError& error);

}  // namespace quorvantis::agent
