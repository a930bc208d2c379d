#include "quorvantis/python/host_memory.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace quorvantis::python {

namespace {

// Past the largest block an ordinary step allocates; a durable run's texts of a long history and a
// large tool result are larger.
constexpr int kLargeBlock = 1 << 20;

[[maybe_unused]] bool threshold_chosen() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") != nullptr) return true;
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  return tunables != nullptr && std::strstr(tunables, "glibc.malloc.mmap_threshold") != nullptr;
}

}  // namespace

// By default glibc raises its threshold to the size of each mapped block freed, up to 32 MB: after
// the first few, the megabyte texts a durable run makes and frees come from the heaps of the
// threads that made them, which keep them once freed. A host whose sessions had large tool results
// grew by gigabytes of free memory that way and never gave them back.
void give_large_blocks_back() {
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
  if (!threshold_chosen()) mallopt(M_MMAP_THRESHOLD, kLargeBlock);
#endif
}

}  // namespace quorvantis::python
