#pragma once
// Reading a record's text exactly as the store writes it, without building its JSON first. The
// readers built on this decline anything else (spaces, escapes, another order), and the record's
// codec decides, so its rules and error texts stay the only ones.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quorvantis/base/record.hpp"
#include "quorvantis/base/writer.hpp"

namespace quorvantis::storage::sqlite {

// The envelope's text up to its payload: `{"schema":"…","version":…,"payload":`.
inline std::string written_envelope_prefix(std::string_view schema, std::uint32_t version) {
  return fmt::format("{{\"schema\":\"{}\",\"version\":{},\"payload\":", schema, version);
}

class WrittenTextCursor {
 public:
  explicit WrittenTextCursor(std::string_view text) : rest_(text) {}

  std::string_view rest() const { return rest_; }

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }
  // A literal of known length: the compiler compares it in place instead of calling memcmp, which
  // a row reader does a dozen times a row.
  template <std::size_t N>
  bool literal(const char (&expected)[N]) {
    constexpr std::size_t size = N - 1;
    if (rest_.size() < size || std::memcmp(rest_.data(), expected, size) != 0) return false;
    rest_.remove_prefix(size);
    return true;
  }

  // A JSON integer of at most 19 digits, so it fits.
  bool number(std::uint64_t& value) {
    std::size_t digits = 0;
    while (digits < rest_.size() && rest_[digits] >= '0' && rest_[digits] <= '9') ++digits;
    if (digits == 0 || digits > 19 || (digits > 1 && rest_[0] == '0')) return false;
    value = 0;
    for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint64_t>(rest_[i] - '0');
    rest_.remove_prefix(digits);
    return true;
  }

  // A quoted string of printable ASCII without escapes.
  bool plain(std::string& out) {
    std::string_view text;
    if (!plain(text)) return false;
    out.assign(text);
    return true;
  }

  // The same, in place: valid as long as the text read.
  bool plain(std::string_view& out) {
    if (!literal("\"")) return false;
    const std::size_t end = base::json_plain_run_end(rest_, 0);
    if (end == rest_.size() || rest_[end] != '"') return false;
    out = rest_.substr(0, end);
    rest_.remove_prefix(end + 1);
    return true;
  }

  // Drops the first `count` characters, which the caller has read some other way.
  void skip(std::size_t count) { rest_.remove_prefix(count); }

 private:
  std::string_view rest_;
};

// The enumerator written as `name`, by the record's own table of names.
template <class E>
bool written_enumerator(std::string_view name, E& out) {
  using Table = base::detail::EnumTable<E>;
  for (std::size_t i = 0; i < Table::names.size(); ++i) {
    if (Table::names[i] == name) {
      out = Table::values[i];
      return true;
    }
  }
  return false;
}

}  // namespace quorvantis::storage::sqlite
