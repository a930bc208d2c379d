#include "quorvantis/storage/sqlite/large_blocks.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#include "quorvantis/base/large_buffer.hpp"

namespace quorvantis::storage::sqlite::large_blocks {

namespace {

// A record of a long history is built, and read back from its overflow pages, in one block the
// size of the whole record, at every statement. Freed, a block past the allocator's mapping
// threshold goes back to the kernel and the next one's pages fault in afresh and are zeroed: a
// few of them are kept instead, each with room for the next, somewhat longer record.
constexpr std::size_t kLarge = std::size_t{256} << 10;
constexpr std::size_t kGranule = std::size_t{64} << 10;
constexpr std::size_t kKeptBytes = std::size_t{48} << 20;
constexpr std::size_t kSlots = 4;
// The header in front of every block holds its usable size, keeping SQLite's 8-byte alignment
// and the allocator's 16.
constexpr std::size_t kHeader = 16;

std::array<std::atomic<void*>, kSlots> kept{};
std::atomic<std::size_t> kept_bytes{0};
std::atomic<int> open_connections{0};

std::size_t kept_bytes_now() { return kept_bytes.load(std::memory_order_relaxed); }

std::size_t& size_of(void* block) { return *static_cast<std::size_t*>(block); }

// A block of a megabyte or more is mapped by the engine, not taken from the allocator, which would
// keep it in a thread's heap once freed (see base/large_buffer.hpp).
bool mapped(std::size_t capacity) { return kHeader + capacity >= base::large_buffers::kMapped; }

void* new_block(std::size_t capacity) {
  return mapped(capacity) ? base::large_buffers::allocate(kHeader + capacity) : std::malloc(kHeader + capacity);
}

void free_block(void* block) {
  if (mapped(size_of(block))) {
    base::large_buffers::deallocate(block);
  } else {
    std::free(block);
  }
}

// Room for a quarter more, in whole granules: the next checkpoint of a run holds this one's
// history and a little more.
std::size_t large_capacity(std::size_t n) {
  const std::size_t wanted = (n + n / 4 + kGranule - 1) / kGranule * kGranule;
  constexpr auto kMost = static_cast<std::size_t>(std::numeric_limits<int>::max()) & ~std::size_t{7};
  return std::max(std::min(wanted, kMost), (n + 7) & ~std::size_t{7});
}

std::size_t capacity_for(std::size_t n) {
  if (n >= kLarge) return large_capacity(n);
  return (n + 7) & ~std::size_t{7};
}

// A kept block that holds `n` bytes without wasting more than three quarters of itself. A block
// is read only once taken out of its slot: one left there may be another thread's by then.
void* take_kept(std::size_t n) {
  if (kept_bytes.load(std::memory_order_relaxed) == 0) return nullptr;
  for (auto& slot : kept) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    void* block = slot.exchange(nullptr, std::memory_order_acq_rel);
    if (block == nullptr) continue;
    const std::size_t size = size_of(block);
    if (size >= n && size / 4 <= n) {
      kept_bytes.fetch_sub(size, std::memory_order_relaxed);
      return block;
    }
    void* empty = nullptr;
    if (!slot.compare_exchange_strong(empty, block, std::memory_order_acq_rel)) {
      kept_bytes.fetch_sub(size, std::memory_order_relaxed);
      free_block(block);
    }
  }
  return nullptr;
}

bool keep(void* block) {
  const std::size_t size = size_of(block);
  // A mapped block is kept for reuse where it was mapped; kept here too, it would be kept twice.
  if (mapped(size)) return false;
  if (open_connections.load(std::memory_order_acquire) == 0) return false;
  if (kept_bytes.fetch_add(size, std::memory_order_relaxed) + size > kKeptBytes) {
    kept_bytes.fetch_sub(size, std::memory_order_relaxed);
    return false;
  }
  for (auto& slot : kept) {
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, block, std::memory_order_acq_rel)) return true;
  }
  kept_bytes.fetch_sub(size, std::memory_order_relaxed);
  return false;
}

void release_kept() {
  for (auto& slot : kept) {
    if (void* block = slot.exchange(nullptr, std::memory_order_acq_rel)) {
      kept_bytes.fetch_sub(size_of(block), std::memory_order_relaxed);
      free_block(block);
    }
  }
}

void* allocate(int bytes) {
  if (bytes <= 0) return nullptr;
  const auto n = static_cast<std::size_t>(bytes);
  void* block = n >= kLarge ? take_kept(n) : nullptr;
  if (block == nullptr) {
    const std::size_t capacity = capacity_for(n);
    block = new_block(capacity);
    if (block == nullptr) return nullptr;
    size_of(block) = capacity;
  }
  return static_cast<char*>(block) + kHeader;
}

void deallocate(void* memory) {
  if (memory == nullptr) return;
  void* block = static_cast<char*>(memory) - kHeader;
  if (size_of(block) >= kLarge && keep(block)) return;
  free_block(block);
}

int usable_size(void* memory) {
  return memory == nullptr ? 0 : static_cast<int>(size_of(static_cast<char*>(memory) - kHeader));
}

void* reallocate(void* memory, int bytes) {
  if (memory == nullptr) return allocate(bytes);
  const auto n = static_cast<std::size_t>(bytes);
  void* block = static_cast<char*>(memory) - kHeader;
  const std::size_t size = size_of(block);
  if (n <= size && (size < kLarge || size / 4 <= n)) return memory;
  if (size < kLarge && n < kLarge) {
    const std::size_t capacity = capacity_for(n);
    void* grown = std::realloc(block, kHeader + capacity);
    if (grown == nullptr) return nullptr;
    size_of(grown) = capacity;
    return static_cast<char*>(grown) + kHeader;
  }
  void* moved = allocate(bytes);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, memory, std::min(size, n));
  deallocate(memory);
  return moved;
}

int rounded(int bytes) {
  if (bytes <= 0) return bytes;
  return static_cast<int>(capacity_for(static_cast<std::size_t>(bytes)));
}

int started(void*) { return SQLITE_OK; }
void stopped(void*) { release_kept(); }

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const sqlite3_mem_methods methods{allocate, deallocate, reallocate, usable_size,
                                             rounded,  started,    stopped,    nullptr};
    // Refused once the library has started (a host that used it first): it keeps its own.
    (void)sqlite3_config(SQLITE_CONFIG_MALLOC, &methods);
  });
}

std::size_t kept_bytes() { return kept_bytes_now(); }

void opened() { open_connections.fetch_add(1, std::memory_order_acq_rel); }

void closed() {
  if (open_connections.fetch_sub(1, std::memory_order_acq_rel) == 1) release_kept();
}

}  // namespace quorvantis::storage::sqlite::large_blocks
