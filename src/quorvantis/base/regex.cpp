#include "quorvantis/base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

#include <optional>

#include "quorvantis/base/expected.hpp"

namespace quorvantis::base {

namespace {

// Enough for any sane search; a pattern that needs more is backtracking without end.
constexpr std::uint32_t kMatchLimit = 10'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;

std::string error_text(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

// Match data of one pair, reused by every search on this thread (a search allocates nothing).
pcre2_match_data* thread_match_data() {
  struct Holder {
    pcre2_match_data* data = pcre2_match_data_create(1, nullptr);
    ~Holder() { pcre2_match_data_free(data); }
  };
  thread_local Holder holder;
  return holder.data;
}

}  // namespace

struct Regex::Compiled {
  std::string pattern;
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
  bool jit = false;
  ~Compiled() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
};

std::expected<Regex, std::string> Regex::compile(std::string_view pattern, Options options) {
  std::uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.case_insensitive) flags |= PCRE2_CASELESS;
  if (options.multiline) flags |= PCRE2_MULTILINE;
  int code = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern = pattern;
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &code,
                                 &offset, nullptr);
  if (compiled->code == nullptr) return std::unexpected(fmt::format("{} at offset {}", error_text(code), offset));
  compiled->jit = pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE) == 0;
  compiled->context = pcre2_match_context_create(nullptr);
  if (compiled->context == nullptr) return std::unexpected(std::string("out of memory"));
  pcre2_set_match_limit(compiled->context, kMatchLimit);
  pcre2_set_depth_limit(compiled->context, kDepthLimit);
  return Regex(std::move(compiled));
}

std::expected<std::optional<Regex::Span>, std::string> Regex::find(std::string_view subject, std::size_t start) const {
  pcre2_match_data* data = thread_match_data();
  if (data == nullptr) return std::unexpected(std::string("out of memory"));
  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const int rc = compiled_->jit
                     ? pcre2_jit_match(compiled_->code, text, subject.size(), start, 0, data, compiled_->context)
                     : pcre2_match(compiled_->code, text, subject.size(), start, 0, data, compiled_->context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Span>();
  if (rc < 0) return std::unexpected(error_text(rc));
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
  return std::optional<Span>(Span{ovector[0], ovector[1]});
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

std::expected<bool, std::string> Regex::search(std::string_view subject) const {
  auto found = find(subject);
  if (!found) return base::forward_error(std::move(found));
  return found->has_value();
}

}  // namespace quorvantis::base
