#pragma once
// `WholeStore<Store>`: a store of some roles made a whole `SessionStore`, for the callers that hold
// the whole store (the durable runtime) and may meet a store that lacks roles (a store written in
// Python has no admissions, say). An operation of a role `Store` derives from is `Store`'s own (its
// default body where `Store` does not provide it); an operation of any other role answers
// "unsupported" without touching `Store`.
//
// `Store` is a base, not a member, so the wrapped store's own fields stay in reach of whoever made
// it. Its role subobjects are apart from the `SessionStore` ones, so call it through `SessionStore`
// or through `Store`, not through the `WholeStore` itself.

#include <string_view>
#include <type_traits>
#include <utility>

#include "quorvantis/session/store/forwarding_store.hpp"

namespace quorvantis::session {

template <class Store>
class WholeStore final : public ForwardingStore<WholeStore<Store>>, public Store {
 public:
  template <class... A>
  explicit WholeStore(A&&... args) : Store(std::forward<A>(args)...) {}

  Store& roles() { return *this; }
  const Store& roles() const { return *this; }

  // Not a coroutine: the operation of `Store` takes the arguments as a direct call would.
  template <class R, class Role, class... P>
  StoreFuture<R> forward(std::string_view, StoreFuture<R> (Role::*op)(P...), std::type_identity_t<P>... args) {
    if constexpr (std::is_base_of_v<Role, Store>) {
      return (static_cast<Role&>(roles()).*op)(std::forward<P>(args)...);
    } else {
      return unsupported_operation<R>();
    }
  }
};

}  // namespace quorvantis::session
