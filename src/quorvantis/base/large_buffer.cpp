#include "quorvantis/base/large_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quorvantis::base::large_buffers {

namespace {

// In front of each block, keeping its alignment: the size of its whole mapping.
constexpr std::size_t kHeader = 16;
static_assert(kHeader >= sizeof(std::size_t) && kHeader % alignof(std::max_align_t) == 0);
// A run's next checkpoint text is about as long as its last, a little longer: a few of the blocks
// given back are kept for it, within a budget. No lock: a block is read only once taken out of its
// slot, and a child forked while another thread was here finds every slot whole, a block or none.
std::array<std::atomic<void*>, kKeptBlocks> kept{};
std::atomic<std::size_t> kept_total{0};
std::atomic<std::size_t> in_use{0};

std::size_t& mapped_size(void* mapping) { return *static_cast<std::size_t*>(mapping); }

std::size_t page_size() {
  static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void unmap(void* mapping) { munmap(mapping, mapped_size(mapping)); }

// Back into `slot`, or unmapped when another block took it meanwhile.
void put_back(std::atomic<void*>& slot, void* mapping) {
  void* empty = nullptr;
  if (slot.compare_exchange_strong(empty, mapping)) return;
  kept_total.fetch_sub(mapped_size(mapping));
  unmap(mapping);
}

// A kept mapping of at least `total` bytes that wastes no more than three quarters of itself.
void* take_kept(std::size_t total) {
  if (kept_total.load(std::memory_order_relaxed) == 0) return nullptr;
  for (auto& slot : kept) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    void* mapping = slot.exchange(nullptr);
    if (mapping == nullptr) continue;
    const std::size_t size = mapped_size(mapping);
    if (size >= total && size / 4 <= total) {
      kept_total.fetch_sub(size);
      return mapping;
    }
    put_back(slot, mapping);
  }
  return nullptr;
}

void release_kept() {
  for (auto& slot : kept) {
    if (void* mapping = slot.exchange(nullptr)) {
      kept_total.fetch_sub(mapped_size(mapping));
      unmap(mapping);
    }
  }
}

bool place(void* mapping, std::size_t size) {
  if (kept_total.fetch_add(size) + size > kKeptBytes) {
    kept_total.fetch_sub(size);
    return false;
  }
  for (auto& slot : kept) {
    void* empty = nullptr;
    if (slot.compare_exchange_strong(empty, mapping)) return true;
  }
  kept_total.fetch_sub(size);
  return false;
}

// Unmaps one kept mapping smaller than `size`: the texts of a run grow, and the larger block is
// the one the next text fits in.
bool drop_smaller(std::size_t size) {
  for (auto& slot : kept) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    void* mapping = slot.exchange(nullptr);
    if (mapping == nullptr) continue;
    const std::size_t kept_size = mapped_size(mapping);
    if (kept_size < size) {
      kept_total.fetch_sub(kept_size);
      unmap(mapping);
      return true;
    }
    put_back(slot, mapping);
  }
  return false;
}

bool keep(void* mapping) {
  const std::size_t size = mapped_size(mapping);
  if (size > kKeptBytes) return false;
  while (!place(mapping, size)) {
    if (!drop_smaller(size)) return false;
  }
  // The last block in use may have been given back meanwhile, finding no block kept yet: whoever
  // sees the count at zero after the other's change releases what is kept.
  if (in_use.load() == 0) release_kept();
  return true;
}

}  // namespace

void* allocate(std::size_t bytes) noexcept {
  const std::size_t page = page_size();
  if (bytes > SIZE_MAX - kHeader - page) return nullptr;
  const std::size_t total = (bytes + kHeader + page - 1) / page * page;
  in_use.fetch_add(1);
  void* mapping = take_kept(total);
  if (mapping == nullptr) {
    mapping = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) {
      in_use.fetch_sub(1);
      return nullptr;
    }
    mapped_size(mapping) = total;
  }
  return static_cast<char*>(mapping) + kHeader;
}

void deallocate(void* block) noexcept {
  if (block == nullptr) return;
  void* mapping = static_cast<char*>(block) - kHeader;
  if (in_use.fetch_sub(1) == 1) {
    unmap(mapping);
    release_kept();
    return;
  }
  if (!keep(mapping)) unmap(mapping);
}

std::size_t usable_size(const void* block) noexcept {
  return mapped_size(static_cast<char*>(const_cast<void*>(block)) - kHeader) - kHeader;
}

std::size_t kept_bytes() noexcept { return kept_total.load(); }

std::size_t blocks_in_use() noexcept { return in_use.load(); }

}  // namespace quorvantis::base::large_buffers
