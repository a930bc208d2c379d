#pragma once
// The tracing sink of a run: spans opened under a parent trace position, events inside them, and
// a status when they close. `ActiveSpan` owns one open span and closes it exactly once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorvantis/base/json.hpp"
#include "quorvantis/core/trace.hpp"

namespace quorvantis::runtime {

struct SpanSpec {
  std::string name;
  base::JsonObject attributes;

  SpanSpec() = default;
  explicit SpanSpec(std::string name) : name(std::move(name)) {}
  SpanSpec with_attribute(std::string key, base::Json value) &&;
};

struct SpanEvent {
  std::string name;
  base::JsonObject attributes;

  SpanEvent() = default;
  explicit SpanEvent(std::string name) : name(std::move(name)) {}
  // Sets the attribute, replacing a value already stored under the key.
  SpanEvent with_attribute(std::string key, base::Json value) &&;

  bool operator==(const SpanEvent&) const = default;
};

// An open span as its recorder identifies it.
struct SpanHandle {
  std::string id;
  core::TraceContext context;
};

// How a span ended: ok, or an error with a short machine code ("step_limit_exceeded").
struct SpanStatus {
  std::optional<std::string> error;

  static SpanStatus ok() { return {}; }
  static SpanStatus failed(std::string code) { return {std::move(code)}; }

  bool operator==(const SpanStatus&) const = default;
};

// Shared by a run, its parallel tool tasks and the tools themselves: implementations accept calls
// from several tasks at once. None of the operations reports failure.
class TraceRecorder {
 public:
  virtual ~TraceRecorder() = default;
  virtual SpanHandle start_span(SpanSpec spec, const core::TraceContext& parent) const = 0;
  virtual void record_event(const SpanHandle& span, SpanEvent event) const = 0;
  virtual void close_span(const SpanHandle& span, SpanStatus status) const = 0;
  // False for a recorder that keeps neither attributes nor events: the run may then leave them out.
  virtual bool records_spans() const { return true; }
};

using TraceRecorderPtr = std::shared_ptr<const TraceRecorder>;

// Records nothing: a span carries its parent's own trace position.
class NoopTraceRecorder final : public TraceRecorder {
 public:
  SpanHandle start_span(SpanSpec spec, const core::TraceContext& parent) const override;
  void record_event(const SpanHandle&, SpanEvent) const override {}
  void close_span(const SpanHandle&, SpanStatus) const override {}
  bool records_spans() const override { return false; }
};

// The recorder as tools find it in their dependency store.
struct TraceRecorderHandle {
  TraceRecorderPtr recorder;
};

// An open span owned by the code that opened it. Closed at most once: explicitly, or with its drop
// status when it is discarded open (a run dropped while waiting, say).
class ActiveSpan {
 public:
  static ActiveSpan start(TraceRecorderPtr recorder, SpanSpec spec, const core::TraceContext& parent,
                          std::string drop_status);
  // The same with a drop status that outlives the span (a constant): the span refers to it instead
  // of keeping a copy.
  static ActiveSpan start_with_constant_drop_status(TraceRecorderPtr recorder, SpanSpec spec,
                                                    const core::TraceContext& parent, std::string_view drop_status);

  ActiveSpan(ActiveSpan&& other) noexcept;
  ActiveSpan& operator=(ActiveSpan&& other) noexcept;
  ActiveSpan(const ActiveSpan&) = delete;
  ActiveSpan& operator=(const ActiveSpan&) = delete;
  ~ActiveSpan();

  void close(SpanStatus status);
  void record_event(SpanEvent event) const;

  const SpanHandle& handle() const { return handle_; }
  const core::TraceContext& context() const { return handle_.context; }
  bool is_open() const { return recorder_ != nullptr; }
  // Whether events recorded now are kept: what is costly to describe is described only then.
  bool recording() const { return recorder_ && recorder_->records_spans(); }

 private:
  ActiveSpan(TraceRecorderPtr recorder, SpanHandle handle, std::string drop_status)
      : recorder_(std::move(recorder)), handle_(std::move(handle)), drop_status_(std::move(drop_status)) {}

  SpanStatus drop_status() const {
    return SpanStatus::failed(constant_drop_status_.empty() ? drop_status_ : std::string(constant_drop_status_));
  }

  // Null once closed (or moved from).
  TraceRecorderPtr recorder_;
  SpanHandle handle_;
  std::string drop_status_;
  // Set instead of `drop_status_` when the status is a constant.
  std::string_view constant_drop_status_;
};

}  // namespace quorvantis::runtime
