#pragma once
// A reproducible source for the start branch of `async::first_ready`: one seed, one sequence, the same on
// every platform. Tests seed the waits of a run with it.

#include <cstddef>
#include <cstdint>

#include "quorvantis/async/select.hpp"

namespace quorvantis::runtime {

class SeededRandom final : public async::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : state_(seed) {}
  std::size_t below(std::size_t bound) override;

 private:
  std::uint64_t state_;
};

}  // namespace quorvantis::runtime
