#pragma once
// The cancellation slot of a spawned call, bound to the event the call runs against. A task spawned
// with one watches the event; while the call is armed, the event being set cancels the task's
// current wait (terminal), as an abort would, except that the task goes on: the call, woken by the
// cancelled wait, learns from `take_event_cancellation` that the event alone cancelled it, clears its
// cancellation state and carries on with the outcome that cancellation means to it. Racing an
// operation that the call awaits inline against the event thus needs no task of its own: the call's
// own task carries the race.
//
// The event is watched once: an event already set when the call arms is the call's to look at
// (`Event::is_set`) before it arms. Setting it from another thread reaches the task at its next
// suspension, so a look made just before arming, with no suspension between, misses nothing.
//
// Everything but construction happens on the task's strand, like every step of the task.

#include <utility>

#include "quorvantis/async/event.hpp"

namespace quorvantis::async {

namespace detail {
class TaskCore;
}

class CallCancellation {
 public:
  explicit CallCancellation(const Event& event) : event_(event) {}
  CallCancellation(const CallCancellation&) = delete;
  CallCancellation& operator=(const CallCancellation&) = delete;

  // The call is armed while one lives: within it the event's firing cancels the call's wait.
  class Armed {
   public:
    explicit Armed(CallCancellation& call) : call_(call) { call_.armed_ = true; }
    ~Armed() { call_.armed_ = false; }
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;

   private:
    CallCancellation& call_;
  };

  // Whether the event, and no abort of the task, cancelled the call's wait since the last look. When
  // true the call resets its cancellation state (`this_coro::reset_cancellation_state`) and goes on.
  bool take_event_cancellation() { return std::exchange(fired_, false) && !aborted_; }

 private:
  friend class detail::TaskCore;
  Event event_;
  Event::Watch watch_;
  bool armed_ = false;
  bool fired_ = false;
  bool aborted_ = false;
};

}  // namespace quorvantis::async
