#pragma once
// Server-sent events as model providers send them: only "data:" lines carry content, every event is
// one JSON value, "[DONE]" reads as a JSON null, and the stream ends with the body.

#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/model/event_stream_prepend.hpp"

namespace quorvantis::transport {

inline constexpr std::string_view kInvalidSseJson = "invalid server-sent event JSON: ";
inline constexpr std::string_view kInvalidSseUtf8 = "invalid server-sent event UTF-8: ";

// One event from its data values joined with line feeds.
ModelEventItem parse_sse_json_event(std::string_view joined_data);

// Text in, events out. Lines end with LF or CR LF; a bare CR ends nothing.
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
  // The pending event's data is kept where it lies while it is one value in the text being read,
  // and copied into `data_` only when a second value joins it or the text ends before the event.
  void take_line(std::string_view line, std::vector<ModelEventItem>& out);
  // The complete lines of `text`, read in place; returns how much of `text` they span.
  std::size_t take_lines(std::string_view text, std::vector<ModelEventItem>& out);
  void keep_pending_data();
  void end_event(std::vector<ModelEventItem>& out);

  std::string buffer_;     // a partial line
  std::string data_;       // the data values of the pending event, joined with LF
  std::string_view view_;  // or its one value, still in the text being read
  bool in_view_ = false;
  bool has_data_ = false;
};

// Body bytes in, events out: decodes UTF-8 across chunk boundaries (an incomplete character waits
// for the next chunk) and stops at the first invalid sequence, after the events before it.
class SseBodyDecoder {
 public:
  // Appends the events `bytes` complete; false once the body proved not to be UTF-8 (the error item
  // was appended and nothing more may be fed).
  bool push_bytes(std::string_view bytes, std::vector<ModelEventItem>& out);
  // At the end of the body.
  void finish(std::vector<ModelEventItem>& out);

 private:
  void fail(std::size_t offset, std::string_view what, std::vector<ModelEventItem>& out);

  std::string carry_;          // the start of a character cut by a chunk boundary
  std::size_t consumed_ = 0;   // body bytes handed to the parser, for error offsets
  SseJsonParser parser_;
  bool failed_ = false;
};

}  // namespace quorvantis::transport
