#pragma once
#ifndef QUORVANTIS_TEST_CODE
#error "a test helper: only test, probe and bench targets include it (they define QUORVANTIS_TEST_CODE)"
#endif
// A reproducible source for the start branch of `async::first_ready`: one seed, one sequence, the same on
// every platform, for tests that seed the waits of a run.

#include <cstddef>
#include <cstdint>

#include "quorvantis/async/select.hpp"

namespace quorvantis::runtime {

class SeededRandom final : public async::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::size_t below(std::size_t bound) override {
    // splitmix64
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    return static_cast<std::size_t>(z % bound);
  }

 private:
  std::uint64_t state_;
};

}  // namespace quorvantis::runtime
