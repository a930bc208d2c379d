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

// The anchors of one kind of object. `TraverseSoleOwned(pointer, visit, arg)` and
// `ClearSoleOwned(pointer)` are the kind's own hooks; they are called only for objects nothing but
// the holder keeps.
template <typename T, auto TraverseSoleOwned, auto ClearSoleOwned>
class AnchorSet {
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

// The anchors of several kinds of object, each an `AnchorSet` of its own type.
template <typename... Sets>
class Anchors : private Sets... {
 public:
  using Sets::anchor...;
  void fix() { (Sets::fix(), ...); }
  int traverse(visitproc visit, void* arg) const {
    int failed = 0;
    static_cast<void>(((failed = Sets::traverse(visit, arg)) || ...));
    return failed;
  }
  void clear() { (Sets::clear(), ...); }
};

}  // namespace quorvantis::python
