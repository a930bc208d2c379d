"""Exception classes of quorvantis.

The native module raises these by name: run, model, tool, output, stream and state failures, and
tool callbacks and output validators raise the control classes to steer a run.
"""


class QuorvantisError(Exception):
    """Base class of every error the framework raises."""

    code: str | None = None

    def __init__(self, message: str = "") -> None:
        super().__init__(message)
        self.message = message

    def with_code(self, code: str) -> "QuorvantisError":
        """Attach a machine-readable code and return the same exception."""
        self.code = code
        return self


class AgentError(QuorvantisError):
    """A run failed."""


class ModelError(QuorvantisError):
    """A model provider failed."""


class ToolError(QuorvantisError):
    """Tools could not be called (retry limit reached, no tool support)."""


class OutputError(QuorvantisError):
    """The final output could not be produced or validated."""


class Cancelled(QuorvantisError):
    """A run or tool call was cancelled."""


class StreamError(QuorvantisError):
    """A live stream failed."""


class StateError(QuorvantisError):
    """Stored or session state is missing, stale or inconsistent."""


class _Outcome(QuorvantisError):
    """A tool or output callback's signal to the run; `metadata` and `reason` are optional."""

    def __init__(self, message: str = "", *, metadata: object = None, reason: str | None = None) -> None:
        super().__init__(message)
        self.metadata = metadata
        self.reason = reason


class ModelRetry(_Outcome):
    """Ask the model to try again with this message."""


class UserError(_Outcome):
    """The user's request cannot be served; the message is shown to the model."""


class CallDeferred(_Outcome):
    """The tool's result will arrive later, from outside the run."""


class ApprovalRequired(_Outcome):
    """The tool call needs a human's approval before it runs."""


class InvalidArguments(_Outcome):
    """The model gave arguments the tool cannot use."""


class Feedback(_Outcome):
    """Feedback for the model instead of a result."""


class Timeout(_Outcome):
    """The tool ran out of time."""


class OutputRetry(_Outcome):
    """Ask the model to produce its output again."""


class OutputValidationFailed(_Outcome):
    """The output is invalid and the run must fail."""


__all__ = [
    "QuorvantisError",
    "AgentError",
    "ModelError",
    "ToolError",
    "OutputError",
    "Cancelled",
    "StreamError",
    "StateError",
    "ModelRetry",
    "UserError",
    "CallDeferred",
    "ApprovalRequired",
    "InvalidArguments",
    "Feedback",
    "Timeout",
    "OutputRetry",
    "OutputValidationFailed",
]
