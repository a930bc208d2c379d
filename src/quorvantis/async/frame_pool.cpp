#include "quorvantis/async/frame_pool.hpp"

#include <array>
#include <new>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUORVANTIS_POISON_FRAME(frame, bytes) ASAN_POISON_MEMORY_REGION(frame, bytes)
#define QUORVANTIS_UNPOISON_FRAME(frame, bytes) ASAN_UNPOISON_MEMORY_REGION(frame, bytes)
// A kept frame is found through the link stored in the poisoned frame before it: the leak checker
// must follow pointers in poisoned memory, or every kept frame but the first of each list is a leak.
extern "C" const char* __lsan_default_options() { return "use_poisoned=1"; }
#else
#define QUORVANTIS_POISON_FRAME(frame, bytes) ((void)(frame), (void)(bytes))
#define QUORVANTIS_UNPOISON_FRAME(frame, bytes) ((void)(frame), (void)(bytes))
#endif

namespace quorvantis::async::detail {

namespace {

// Sizes are rounded up to classes 64 bytes apart; frames above the largest class are rare and
// go to the heap. A thread keeps at most kKeptBytes of freed frames: hundreds of runs on one worker
// free their tool calls' frames in bursts of several MiB, which the next bursts take again.
//
// A thread keeps a freed frame only while it has frames of that class out that it handed out
// itself, so what it keeps never passes what it once had in use at the same time. A frame made on
// another thread goes back to the heap: every call from Python makes its task's frame on the
// caller's thread and the task ends on a worker, which would otherwise keep one such frame per
// call, of a class it seldom takes, until the byte limit.
constexpr std::size_t kGranule = 64;
constexpr std::size_t kClasses = 256;  // up to 16 KiB
constexpr std::size_t kKeptBytes = std::size_t{8} << 20;

struct FreeFrame {
  FreeFrame* next;
};

class FramePool {
 public:
  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool();

  void* take(std::size_t index) {
    ++out_[index];
    FreeFrame*& head = free_[index];
    if (!head) return ::operator new((index + 1) * kGranule);
    FreeFrame* frame = head;
    QUORVANTIS_UNPOISON_FRAME(frame, (index + 1) * kGranule);
    head = frame->next;
    kept_bytes_ -= (index + 1) * kGranule;
    return frame;
  }

  std::size_t kept_bytes() const { return kept_bytes_; }

  void give(void* pointer, std::size_t index) {
    const std::size_t bytes = (index + 1) * kGranule;
    if (out_[index] == 0) {
      ::operator delete(pointer);
      return;
    }
    --out_[index];
    if (kept_bytes_ + bytes > kKeptBytes) {
      ::operator delete(pointer);
      return;
    }
    kept_bytes_ += bytes;
    free_[index] = new (pointer) FreeFrame{free_[index]};
    // A kept frame is nobody's until it is handed out again: any access to it is a use after free.
    QUORVANTIS_POISON_FRAME(pointer, bytes);
  }

 private:
  std::array<FreeFrame*, kClasses> free_{};
  std::array<std::size_t, kClasses> out_{};  // frames handed out, less frames given back
  std::size_t kept_bytes_ = 0;
};

// Set once the thread's pool is gone: frames freed later in the thread's exit go to the heap.
thread_local bool pool_closed = false;
thread_local FramePool pool;

FramePool::~FramePool() {
  for (std::size_t index = 0; index < kClasses; ++index) {
    for (FreeFrame* head = free_[index]; head;) {
      QUORVANTIS_UNPOISON_FRAME(head, (index + 1) * kGranule);
      ::operator delete(std::exchange(head, head->next));
    }
  }
  pool_closed = true;
}

std::size_t class_of(std::size_t size) { return size == 0 ? 0 : (size - 1) / kGranule; }

}  // namespace

void* allocate_frame(std::size_t size) {
  const std::size_t index = class_of(size);
  if (index >= kClasses || pool_closed) return ::operator new(size < kGranule ? kGranule : size);
  return pool.take(index);
}

void deallocate_frame(void* frame, std::size_t size) noexcept {
  const std::size_t index = class_of(size);
  if (index >= kClasses || pool_closed) {
    ::operator delete(frame);
    return;
  }
  pool.give(frame, index);
}

std::size_t kept_frame_bytes() noexcept { return pool_closed ? 0 : pool.kept_bytes(); }

}  // namespace quorvantis::async::detail
