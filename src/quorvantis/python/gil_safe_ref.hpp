#pragma once
// An owned Python reference that native tasks may hold across suspension points and drop on any
// thread. A thread that drops it without the interpreter lock does not take the lock for it: the
// reference goes to a queue of pending releases, emptied the next time any thread holds the lock
// for us (a call into the module, a runtime thread's next Python work) and, failing that, by the
// interpreter's main thread at its next check for pending calls. After the interpreter has begun to
// shut down, such references are leaked instead.

#include <cstdint>
#include <utility>

#include "quorvantis/python/capi.hpp"

namespace quorvantis::python {

// True while Python code may still run on runtime threads: initialised, not finalising, and the
// exit drain (below) has not begun.
bool interpreter_available();

// The interpreter lock for a runtime thread. While the interpreter exits it holds nothing: a thread
// that took the lock then would be ended by the interpreter in the middle of native frames. Check
// `held()` before touching Python. Must not live across a suspension point.
class RuntimeGil {
 public:
  RuntimeGil();
  ~RuntimeGil();
  RuntimeGil(const RuntimeGil&) = delete;
  RuntimeGil& operator=(const RuntimeGil&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
  PyGILState_STATE state_{};
};

// Registers, once, an `atexit` hook that refuses new `RuntimeGil`s and lets the ones in progress
// finish before the interpreter finalises. The lock must be held; false with an exception set.
bool register_exit_drain();

// Releases the queued references; the lock must be held. Cheap when the queue is empty.
void release_pending_references();

// How many references were queued for release so far (for tests).
std::uint64_t deferred_release_count();

class GilSafeRef {
 public:
  GilSafeRef() = default;
  explicit GilSafeRef(Ref ref) : object_(ref.release()) {}
  // A new reference to `object`; the lock must be held.
  static GilSafeRef borrow(PyObject* object) { return GilSafeRef(Ref::borrow(object)); }

  GilSafeRef(const GilSafeRef&) = delete;
  GilSafeRef& operator=(const GilSafeRef&) = delete;
  GilSafeRef(GilSafeRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GilSafeRef& operator=(GilSafeRef&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~GilSafeRef() { reset(); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // A second owner; the lock must be held.
  GilSafeRef clone() const { return borrow(object_); }
  // Back to a plain reference; the lock must be held by whoever drops it.
  Ref into_ref() && { return Ref::steal(std::exchange(object_, nullptr)); }
  void reset();
  // For a garbage-collector traverse of the object that holds this reference.
  int visit(visitproc visit, void* arg) const {
    Py_VISIT(object_);
    return 0;
  }

 private:
  PyObject* object_ = nullptr;
};

}  // namespace quorvantis::python
