#pragma once
// The streaming JSON writer behind every record: keys in the order they are written, compact text,
// floats in their shortest round-trip form ("1.0", "0.1", "1e16"). The same calls can instead
// build a `Json` value (whose objects are then sorted).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorvantis/base/json.hpp"
#include "quorvantis/base/large_buffer.hpp"

namespace quorvantis::base {

template <class T>
struct Codec;

// Where a streaming writer hands its text, chunk by chunk (a hasher, a file).
class TextSink {
 public:
  virtual ~TextSink() = default;
  virtual void consume(std::string_view text) = 0;
};

class Writer {
 public:
  // Writes text.
  Writer();
  // Writes text into `sink` in chunks, so large values are never held whole; call `flush` at the
  // end.
  explicit Writer(TextSink& sink);
  // Builds a JSON value into `target`.
  explicit Writer(Json& target);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // An object key; the next call writes its value.
  void key(std::string_view name);

  void null();
  void value(bool b);
  void value(std::string_view s);
  void value(const char* s) { value(std::string_view(s)); }
  void value(const std::string& s) { value(std::string_view(s)); }
  void value(double d);
  // A free-form value: written as is, its objects' keys sorted.
  void value(const Json& json);
  template <std::signed_integral I>
  void value(I i) {
    value_int(static_cast<std::int64_t>(i));
  }
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  void value(U u) {
    value_uint(static_cast<std::uint64_t>(u));
  }
  void value_int(std::int64_t i);
  void value_uint(std::uint64_t u);
  // A value given as the text this writer wrote for it before (compact, as its codec writes it),
  // copied as it stands; in tree mode it is parsed. For a caller that already holds the text.
  void written_value(std::string_view text);

  // Any value with a codec.
  template <class T>
  void write(const T& v) {
    Codec<T>::write(*this, v);
  }

  // Marks the output as unusable: a value that has no JSON form was met. The first reason is kept;
  // fallible entry points (`try_to_json_text`) report it instead of the text.
  void fail(std::string reason) {
    if (!failure_) failure_ = std::move(reason);
  }
  const std::optional<std::string>& failure() const { return failure_; }

  // Marks the text as one that reads back as a value written as another text: an optional member
  // holding JSON null reads back absent.
  void mark_inexact() { inexact_ = true; }
  // Whether any value written so far was so marked.
  bool inexact() const { return inexact_; }
  // Whether a value was written as a text that reads back as another value (invalid UTF-8 as
  // U+FFFD, a NaN or an infinity as null), though that text, read and written again, is the same.
  bool lossy() const { return lossy_; }

  // Hands the buffered text to the sink (sink mode).
  void flush();

  // Makes room for `bytes` of text up front (text mode), for a caller that knows about how long
  // the text will be: a large value is then not copied as the buffer grows.
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

  // Whether this writer writes text (text or sink mode) rather than building a value.
  bool writes_text() const { return target_ == nullptr; }

  // The text written (text mode).
  std::string_view text() const { return out_; }
  // The text, copied out of the buffer: for the short texts of most records.
  std::string take();
  // The buffer itself, whose large blocks are mapped and given back by the engine (see
  // large_buffer.hpp): for a text that may be large and is held as written (a record's row).
  LargeString take_large() { return std::move(out_); }

 private:
  void separate() {
    if (sink_ != nullptr && out_.size() >= kSinkChunk) flush();
    if (comma_) out_ += ',';
  }
  static constexpr std::size_t kSinkChunk = 64 * 1024;
  Json* place(Json&& v);
  void write_json_text(const Json& json);

  LargeString out_;
  bool comma_ = false;
  // Tree mode.
  Json* target_ = nullptr;
  std::vector<Json*> stack_;
  std::string pending_key_;
  std::optional<std::string> failure_;
  bool inexact_ = false;
  bool lossy_ = false;
  TextSink* sink_ = nullptr;
};

// Appends the JSON string literal of `s` (quotes included). Control characters are escaped,
// non-ASCII text is kept as UTF-8 and invalid UTF-8 becomes U+FFFD. False when it did.
template <class Text>
bool append_json_string(Text& out, std::string_view s);
extern template bool append_json_string(std::string& out, std::string_view s);
extern template bool append_json_string(LargeString& out, std::string_view s);

// End of the run of bytes at `pos` that a JSON string carries as they are: ASCII other than
// controls, quote and backslash.
std::size_t json_plain_run_end(std::string_view s, std::size_t pos);

// Appends the shortest text that reads back as `d` ("1.0", "0.1", "1e16", "1.5e-7"); NaN and
// infinities as null (then false).
template <class Text>
bool append_json_double(Text& out, double d);
extern template bool append_json_double(std::string& out, double d);
extern template bool append_json_double(LargeString& out, double d);

// Compact text of a free-form value, keys sorted, in the same number format as records.
std::string dump_json(const Json& json);

}  // namespace quorvantis::base
