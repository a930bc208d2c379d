#pragma once
// Copy on change for an object shared between value-like holders: copying a holder copies one
// pointer, and the first change through a holder that is not the only one copies the object.

#include <atomic>
#include <memory>

namespace quorvantis::base {

// The object behind `shared`, for changing: a new one when null; a copy when others hold it too, or
// when it was not allocated here as mutable (`owned` false); else the object itself. Afterwards
// `owned` is true.
template <class T>
T& unshare(std::shared_ptr<const T>& shared, bool& owned) {
  if (!shared) {
    shared = std::make_shared<T>();
  } else if (!owned || shared.use_count() > 1) {
    shared = std::make_shared<T>(*shared);
  } else {
    // Sole holder: whatever the last other holder did with the object happens before this write.
    std::atomic_thread_fence(std::memory_order_acquire);
  }
  owned = true;
  // Only objects allocated here as mutable are written through.
  return const_cast<T&>(*shared);
}

// For a holder whose objects are all allocated here as mutable.
template <class T>
T& unshare(std::shared_ptr<const T>& shared) {
  bool owned = true;
  return unshare(shared, owned);
}

}  // namespace quorvantis::base
