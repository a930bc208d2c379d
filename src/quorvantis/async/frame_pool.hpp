#pragma once
// Coroutine frames come from a pool kept per thread. Asio keeps at most two freed frames of up to
// 1 KiB per thread; a step of the run loop makes about a hundred frames, many of several KiB, and
// each one taken from the heap is a malloc that also merges the heap's small free chunks.
//
// Every target's precompiled header starts with this file, and the build forces it in front of any
// file that goes without one: the specialisations must be seen before any coroutine is compiled, in
// every file, or a frame could be freed by the other pair. Address-sanitised builds keep the pool
// and poison each freed frame until it is handed out again, so a frame used after it ends is still
// found.

#include <cstddef>

#include <boost/asio/detail/thread_info_base.hpp>

namespace quorvantis::async::detail {

void* allocate_frame(std::size_t size);
void deallocate_frame(void* frame, std::size_t size) noexcept;
// What the calling thread's pool keeps of freed frames, in bytes.
std::size_t kept_frame_bytes() noexcept;

}  // namespace quorvantis::async::detail

namespace quorvantis::async {

// Draws from the same pool: for what a run makes and drops again within a step and would otherwise
// take from the heap as a block above 1 KiB.
template <class T>
struct PooledAllocator {
  using value_type = T;

  PooledAllocator() = default;
  template <class U>
  PooledAllocator(const PooledAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return static_cast<T*>(detail::allocate_frame(n * sizeof(T))); }
  void deallocate(T* pointer, std::size_t n) noexcept { detail::deallocate_frame(pointer, n * sizeof(T)); }

  friend bool operator==(const PooledAllocator&, const PooledAllocator&) { return true; }
};

}  // namespace quorvantis::async

namespace boost::asio::detail {

template <>
inline void* thread_info_base::allocate(thread_info_base::awaitable_frame_tag, thread_info_base*, std::size_t size,
                                        std::size_t) {
  return quorvantis::async::detail::allocate_frame(size);
}

template <>
inline void thread_info_base::deallocate(thread_info_base::awaitable_frame_tag, thread_info_base*, void* pointer,
                                         std::size_t size) {
  quorvantis::async::detail::deallocate_frame(pointer, size);
}

}  // namespace boost::asio::detail
