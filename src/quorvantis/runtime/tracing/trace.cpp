#include "quorvantis/runtime/tracing/trace.hpp"

namespace quorvantis::runtime {

SpanSpec SpanSpec::with_attribute(std::string key, base::Json value) && {
  attributes.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

SpanEvent SpanEvent::with_attribute(std::string key, base::Json value) && {
  attributes.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

SpanHandle NoopTraceRecorder::start_span(SpanSpec /*spec*/, const core::TraceContext& parent) const {
  return SpanHandle{parent.span_id.value_or(std::string()), parent};
}

ActiveSpan ActiveSpan::start(TraceRecorderPtr recorder, SpanSpec spec, const core::TraceContext& parent,
                             std::string drop_status) {
  auto handle = recorder->start_span(std::move(spec), parent);
  return ActiveSpan(std::move(recorder), std::move(handle), std::move(drop_status));
}

ActiveSpan ActiveSpan::start_with_constant_drop_status(TraceRecorderPtr recorder, SpanSpec spec,
                                                       const core::TraceContext& parent,
                                                       std::string_view drop_status) {
  auto span = start(std::move(recorder), std::move(spec), parent, std::string());
  span.constant_drop_status_ = drop_status;
  return span;
}

ActiveSpan::ActiveSpan(ActiveSpan&& other) noexcept
    : recorder_(std::move(other.recorder_)),
      handle_(std::move(other.handle_)),
      drop_status_(std::move(other.drop_status_)),
      constant_drop_status_(other.constant_drop_status_) {
  other.recorder_ = nullptr;
}

ActiveSpan& ActiveSpan::operator=(ActiveSpan&& other) noexcept {
  if (this != &other) {
    if (recorder_) recorder_->close_span(handle_, drop_status());
    recorder_ = std::move(other.recorder_);
    other.recorder_ = nullptr;
    handle_ = std::move(other.handle_);
    drop_status_ = std::move(other.drop_status_);
    constant_drop_status_ = other.constant_drop_status_;
  }
  return *this;
}

ActiveSpan::~ActiveSpan() {
  if (recorder_) recorder_->close_span(handle_, drop_status());
}

void ActiveSpan::close(SpanStatus status) {
  if (!recorder_) return;
  auto recorder = std::move(recorder_);
  recorder_ = nullptr;
  recorder->close_span(handle_, std::move(status));
}

void ActiveSpan::record_event(SpanEvent event) const {
  if (recorder_) recorder_->record_event(handle_, std::move(event));
}

}  // namespace quorvantis::runtime
