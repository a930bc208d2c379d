#include "quorvantis/transport/sse.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "quorvantis/base/decode.hpp"
#include "quorvantis/base/utf8.hpp"

namespace quorvantis::transport {

namespace {

constexpr std::string_view kDataField = "data:";

std::string_view trim_leading_white_space(std::string_view text) {
  // ASCII first: the usual value needs no decoding and no look at the line's end.
  std::size_t begin = 0;
  for (; begin < text.size() && static_cast<unsigned char>(text[begin]) < 0x80; ++begin) {
    if (!base::is_white_space(static_cast<unsigned char>(text[begin]))) return text.substr(begin);
  }
  text.remove_prefix(begin);
  // The trimmed view starts where the leading white space ends, also when nothing is left.
  const std::string_view trimmed = base::trim_white_space(text);
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// "data:" read as one word compare and one byte, not through a call per line.
bool is_data_line(std::string_view line) {
  if (line.size() < kDataField.size() || line[4] != ':') return false;
  std::uint32_t word;
  std::memcpy(&word, line.data(), sizeof word);
  std::uint32_t data;
  std::memcpy(&data, kDataField.data(), sizeof data);
  return word == data;
}

// A line that ends an event: empty, or white space only.
bool is_blank_line(std::string_view line) {
  return line.empty() || base::trim_white_space(line).empty();
}

// Whether `tail` (shorter than a whole character) can still become a valid UTF-8 character.
bool incomplete_character(std::string_view tail) {
  const auto lead = static_cast<unsigned char>(tail[0]);
  const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
  if (need == 0 || tail.size() >= need) return false;
  // Continuation bytes have bounds that depend on the lead byte: one of the two extremes fits.
  for (const char filler : {'\x80', '\xBF'}) {
    std::string completed(tail);
    completed.resize(need, filler);
    if (base::utf8_sequence_length(completed, 0) == need) return true;
  }
  return false;
}

}  // namespace

namespace {

// Appends each event to the caller's list: its data as it came, for the consumer to read, or read
// as a JSON value here.
class ItemSink final : public SseEventSink {
 public:
  ItemSink(std::vector<ModelEventItem>& out, bool as_text) : out_(out), as_text_(as_text) {}
  void data(std::string_view joined_data) override {
    if (as_text_) {
      out_.emplace_back(ModelEvent::sse_data(std::string(joined_data)));
    } else {
      out_.push_back(parse_sse_json_event(joined_data));
    }
  }
  void error(model::ModelError error) override { out_.push_back(std::unexpected(std::move(error))); }

 private:
  std::vector<ModelEventItem>& out_;
  bool as_text_;
};

}  // namespace

void SseDataParser::keep_pending_data() {
  if (!in_view_) return;
  data_.assign(view_);
  in_view_ = false;
}

void SseDataParser::end_event(SseEventSink& sink) {
  sink.data(in_view_ ? view_ : std::string_view(data_));
  data_.clear();
  in_view_ = false;
  has_data_ = false;
}

void SseDataParser::push_line(std::string_view line, SseEventSink& sink) {
  take_line(line, sink);
  // The caller's line lives only for this call.
  keep_pending_data();
}

void SseDataParser::take_line(std::string_view line, SseEventSink& sink) {
  if (is_data_line(line)) {
    const std::string_view value = trim_leading_white_space(line.substr(kDataField.size()));
    if (has_data_) {
      keep_pending_data();
      data_.push_back('\n');
      data_.append(value);
    } else {
      view_ = value;
      in_view_ = true;
      has_data_ = true;
    }
    return;
  }
  if (has_data_ && is_blank_line(line)) end_event(sink);
  // Event names, ids, retry hints, comments and other fields carry nothing here.
}

std::size_t SseDataParser::take_lines(std::string_view text, SseEventSink& sink) {
  if (text.empty()) return 0;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* start = begin;
  // Each line end is found by one scan of the block that follows the last one.
  while (const void* found = std::memchr(start, '\n', static_cast<std::size_t>(end - start))) {
    const char* const line_end = static_cast<const char*>(found);
    std::size_t length = static_cast<std::size_t>(line_end - start);
    if (length != 0 && line_end[-1] == '\r') --length;
    take_line(std::string_view(start, length), sink);
    start = line_end + 1;
  }
  return static_cast<std::size_t>(start - begin);
}

void SseDataParser::push_str(std::string_view chunk, SseEventSink& sink) {
  if (chunk.empty()) return;
  if (!buffer_.empty()) {
    // The partial line is completed by the chunk's first line; only that much is copied.
    const void* found = std::memchr(chunk.data(), '\n', chunk.size());
    if (found == nullptr) {
      buffer_.append(chunk);
      return;
    }
    const auto first_end = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
    buffer_.append(chunk.substr(0, first_end + 1));
    take_lines(buffer_, sink);
    // A value pending in the buffer is copied before the buffer is reused.
    keep_pending_data();
    buffer_.clear();
    chunk.remove_prefix(first_end + 1);
  }
  // Lines straight from the chunk; only the partial tail and a value left pending are copied.
  const std::size_t taken = take_lines(chunk, sink);
  keep_pending_data();
  buffer_.assign(chunk.substr(taken));
}

void SseDataParser::finish(SseEventSink& sink) {
  if (!buffer_.empty()) {
    const std::string line = std::move(buffer_);
    buffer_.clear();
    push_line(line, sink);
  }
  if (has_data_) end_event(sink);
}

void SseJsonParser::push_str(std::string_view chunk, std::vector<ModelEventItem>& out) {
  ItemSink sink(out, false);
  parser_.push_str(chunk, sink);
}

std::vector<ModelEventItem> SseJsonParser::push_str(std::string_view chunk) {
  std::vector<ModelEventItem> out;
  push_str(chunk, out);
  return out;
}

void SseJsonParser::push_line(std::string_view line, std::vector<ModelEventItem>& out) {
  ItemSink sink(out, false);
  parser_.push_line(line, sink);
}

void SseJsonParser::finish(std::vector<ModelEventItem>& out) {
  ItemSink sink(out, false);
  parser_.finish(sink);
}

std::vector<ModelEventItem> SseJsonParser::finish() {
  std::vector<ModelEventItem> out;
  finish(out);
  return out;
}

void SseBodyDecoder::fail(std::size_t offset, std::string_view what, SseEventSink& sink) {
  failed_ = true;
  sink.error(model::ModelError::response_parsing(fmt::format("{}{} at body offset {}", kInvalidSseUtf8, what, offset)));
}

bool SseBodyDecoder::push_bytes(std::string_view bytes, SseEventSink& sink) {
  if (failed_) return false;
  std::string joined;
  std::string_view text = bytes;
  if (!carry_.empty()) {
    joined = std::move(carry_);
    carry_.clear();
    joined.append(bytes);
    text = joined;
  }
  std::size_t valid = 0;
  while (valid < text.size()) {
    valid += base::ascii_run_length(text, valid);
    if (valid == text.size()) break;
    const std::size_t length = base::utf8_sequence_length(text, valid);
    if (length == 0) break;
    valid += length;
  }
  parser_.push_str(text.substr(0, valid), sink);
  const std::size_t offset = consumed_ + valid;
  consumed_ = offset;
  if (valid == text.size()) return true;
  const std::string_view rest = text.substr(valid);
  if (rest.size() < 4 && incomplete_character(rest)) {
    carry_.assign(rest);
    return true;
  }
  fail(offset, fmt::format("invalid byte 0x{:02x}", static_cast<unsigned char>(rest[0])), sink);
  return false;
}

void SseBodyDecoder::finish(SseEventSink& sink) {
  if (failed_) return;
  if (!carry_.empty()) {
    fail(consumed_, "incomplete character", sink);
    return;
  }
  parser_.finish(sink);
}

bool SseBodyDecoder::push_bytes(std::string_view bytes, std::vector<ModelEventItem>& out, bool as_text) {
  ItemSink sink(out, as_text);
  return push_bytes(bytes, sink);
}

void SseBodyDecoder::finish(std::vector<ModelEventItem>& out, bool as_text) {
  ItemSink sink(out, as_text);
  finish(sink);
}

}  // namespace quorvantis::transport
