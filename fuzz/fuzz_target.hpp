#pragma once
// A fuzz target is one function over arbitrary bytes that returns 0 and never throws or crashes,
// whatever it is given. QUORVANTIS_FUZZ_TARGET(name) makes `fuzz_<name>` the libFuzzer entry in a
// fuzzer binary, and registers it by name for the replay test everywhere else.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

namespace quorvantis::fuzz {

using Entry = int (*)(const std::uint8_t*, std::size_t);

struct Target {
  std::string_view name;
  Entry entry;
};

// The targets linked into this binary.
std::span<const Target> targets();
bool register_target(std::string_view name, Entry entry);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A property of the parser that must hold for every input; a breach stops the process like a crash,
// so the fuzzer keeps the input.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

}  // namespace quorvantis::fuzz

#define QUORVANTIS_FUZZ_CHECK(condition) \
  ((condition) ? void() : quorvantis::fuzz::property_failed(#condition, __FILE__, __LINE__))

#ifdef QUORVANTIS_LIBFUZZER
#define QUORVANTIS_FUZZ_TARGET(name)                                                  \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    return fuzz_##name(data, size);                                                   \
  }
#else
#define QUORVANTIS_FUZZ_TARGET(name)                  \
  [[maybe_unused]] static const bool fuzz_##name##_registered = \
      quorvantis::fuzz::register_target(#name, fuzz_##name);
#endif
