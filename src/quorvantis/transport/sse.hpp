#pragma once
// Server-sent events as model providers send them: only "data:" lines carry content, every event is
// one JSON value, "[DONE]" reads as a JSON null, and the stream ends with the body.

#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/model/event_stream_prepend.hpp"

namespace quorvantis::transport {

inline constexpr std::string_view kInvalidSseUtf8 = "invalid server-sent event UTF-8: ";

// Where the framing layer hands each event over: its data values joined with line feeds, as a view
// that lives only for the call (into the text being read or one reused buffer), so an event costs no
// allocation of its own; or the error that ends the body.
class SseEventSink {
 public:
  virtual void data(std::string_view joined_data) = 0;
  virtual void error(model::ModelError error) = 0;

 protected:
  ~SseEventSink() = default;
};

// Text in, event data out. Lines end with LF or CR LF; a bare CR ends nothing.
class SseDataParser {
 public:
  // Hands the events that `chunk` completes to `sink`.
  void push_str(std::string_view chunk, SseEventSink& sink);
  // One complete line without its ending; hands over the event it completes, if any.
  void push_line(std::string_view line, SseEventSink& sink);
  // At the end of the body: the unfinished last line, then an event never ended by a blank line.
  void finish(SseEventSink& sink);

 private:
  // The pending event's data is kept where it lies while it is one value in the text being read,
  // and copied into `data_` only when a second value joins it or the text ends before the event.
  void take_line(std::string_view line, SseEventSink& sink);
  // The complete lines of `text`, read in place; returns how much of `text` they span.
  std::size_t take_lines(std::string_view text, SseEventSink& sink);
  void keep_pending_data();
  void end_event(SseEventSink& sink);

  std::string buffer_;     // a partial line
  std::string data_;       // the data values of the pending event, joined with LF
  std::string_view view_;  // or its one value, still in the text being read
  bool in_view_ = false;
  bool has_data_ = false;
};

// Text in, events out, each event's data read as one JSON value.
class SseJsonParser {
 public:
  // Appends the events that `chunk` completes to `out`.
  void push_str(std::string_view chunk, std::vector<ModelEventItem>& out);
  std::vector<ModelEventItem> push_str(std::string_view chunk);
  // One complete line without its ending; appends the event it completes, if any.
  void push_line(std::string_view line, std::vector<ModelEventItem>& out);
  // At the end of the body: the unfinished last line, then an event never ended by a blank line.
  void finish(std::vector<ModelEventItem>& out);
  std::vector<ModelEventItem> finish();

 private:
  SseDataParser parser_;
};

// Body bytes in, events out: decodes UTF-8 across chunk boundaries (an incomplete character waits
// for the next chunk) and stops at the first invalid sequence, after the events before it.
class SseBodyDecoder {
 public:
  // Hands the events `bytes` complete to `sink`; false once the body proved not to be UTF-8 (the
  // error was handed over and nothing more may be fed).
  bool push_bytes(std::string_view bytes, SseEventSink& sink);
  // At the end of the body.
  void finish(SseEventSink& sink);
  // The same, each event appended to `out`: its data as it came when `as_text`, else read as one
  // JSON value (an error item in its place when it is none).
  bool push_bytes(std::string_view bytes, std::vector<ModelEventItem>& out, bool as_text = false);
  void finish(std::vector<ModelEventItem>& out, bool as_text = false);

 private:
  void fail(std::size_t offset, std::string_view what, SseEventSink& sink);

  std::string carry_;          // the start of a character cut by a chunk boundary
  std::size_t consumed_ = 0;   // body bytes handed to the parser, for error offsets
  SseDataParser parser_;
  bool failed_ = false;
};

}  // namespace quorvantis::transport
