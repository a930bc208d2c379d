#pragma once
// Shared native objects that a Python object's record holds, and whose Python references the
// collector may see only while that record alone holds them. Each object is held through an anchor,
// a control block of the record's own: the copies the record's native value keeps (and clones of
// it) count on that block alone, so "held by this record alone" has an exact answer however many
// other native owners or Python objects share the object.

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

// `TraverseSoleOwned(pointer, visit, arg)` and `ClearSoleOwned(pointer)` are the object kind's own
// hooks; they are called only for objects nothing but the holder keeps.
template <typename T, auto TraverseSoleOwned, auto ClearSoleOwned>
class Anchors {
 public:
  // A copy of `object` counted on its anchor; one anchor per distinct object however often given.
  std::shared_ptr<const T> anchor(std::shared_ptr<const T> object) {
    auto held = std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.anchor->get() == object.get(); });
    if (held == held_.end()) {
      held = held_.insert(held_.end(), Held{std::make_shared<const std::shared_ptr<const T>>(std::move(object))});
    }
    return std::shared_ptr<const T>(held->anchor, held->anchor->get());
  }

  // Once the holder's value is built and every temporary copy is gone: what each anchor counts now
  // is the holder's own.
  void fix() {
    for (Held& held : held_) held.references = held.anchor.use_count();
  }

  int traverse(visitproc visit, void* arg) const {
    for (const Held& held : held_) {
      if (!held.sole()) continue;
      if (int failed = TraverseSoleOwned(*held.anchor, visit, arg)) return failed;
    }
    return 0;
  }

  void clear() {
    for (const Held& held : held_) {
      if (held.sole()) ClearSoleOwned(*held.anchor);
    }
  }

 private:
  struct Held {
    std::shared_ptr<const std::shared_ptr<const T>> anchor;
    // The anchor's count while only the holder keeps it; set by `fix`.
    long references = 0;
    bool sole() const { return anchor.use_count() == references; }
  };
  std::vector<Held> held_;
};

}  // namespace quorvantis::python
