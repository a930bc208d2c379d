#include "quorvantis/runtime/loop/seeded_random.hpp"

namespace quorvantis::runtime {

std::size_t SeededRandom::below(std::size_t bound) {
  // splitmix64
  std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  return static_cast<std::size_t>(z % bound);
}

}  // namespace quorvantis::runtime
