#pragma once
// Memory for the engine's own large texts (a durable run's checkpoint, session and history texts,
// SQLite's records of them), mapped and returned by the engine itself rather than taken from the
// process's allocator: glibc serves a block this large from a mapping only until the first is
// freed, then raises its threshold and keeps later ones, freed, in the heap of the thread that
// made them. A few blocks given back are kept, already faulted in, for the next text about as
// large; nothing is kept once no block is in use. Small blocks are the allocator's as ever.

#include <cstddef>
#include <new>
#include <string>
#include <type_traits>

namespace quorvantis::base {

namespace large_buffers {

// Blocks of at least this many bytes are mapped.
inline constexpr std::size_t kMapped = std::size_t{1} << 20;
// At most this many bytes of given-back blocks are kept, in at most `kKeptBlocks` blocks.
inline constexpr std::size_t kKeptBytes = std::size_t{64} << 20;
inline constexpr std::size_t kKeptBlocks = 4;

// A block of at least `bytes` (any size; meant for `kMapped` or more), aligned for any scalar;
// null when the system has no memory for it.
void* allocate(std::size_t bytes) noexcept;
// Gives back a block `allocate` made; kept for reuse or unmapped.
void deallocate(void* block) noexcept;
// The bytes the caller may use in `block`, at least what it asked for.
std::size_t usable_size(const void* block) noexcept;

// The bytes of the blocks kept for reuse now, and the blocks in use.
std::size_t kept_bytes() noexcept;
std::size_t blocks_in_use() noexcept;

}  // namespace large_buffers

// A standard allocator whose large blocks are `large_buffers`' and the rest operator new's.
template <class T>
struct LargeAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;

  LargeAllocator() noexcept = default;
  template <class U>
  LargeAllocator(const LargeAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t));
    const std::size_t bytes = n * sizeof(T);
    if (bytes < large_buffers::kMapped) return static_cast<T*>(::operator new(bytes));
    if (void* block = large_buffers::allocate(bytes)) return static_cast<T*>(block);
    throw std::bad_alloc();
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (n * sizeof(T) < large_buffers::kMapped) {
      ::operator delete(p);
    } else {
      large_buffers::deallocate(p);
    }
  }

  template <class U>
  bool operator==(const LargeAllocator<U>&) const noexcept {
    return true;
  }
};

// A text that may grow large: a writer's output, a kept record text.
using LargeString = std::basic_string<char, std::char_traits<char>, LargeAllocator<char>>;

}  // namespace quorvantis::base
