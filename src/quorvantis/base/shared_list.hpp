#pragma once
// A list with value semantics whose elements are shared between copies: copying it copies one
// pointer, and the first change made through a copy that is not the only holder copies the
// elements (copy on change). For big lists handed along unchanged: conversation histories, tool
// catalogs.

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

#include "quorvantis/base/copy_on_write.hpp"

namespace quorvantis::base {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using Vector = std::vector<T>;
  using const_iterator = typename Vector::const_iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = typename Vector::const_reverse_iterator;
  using size_type = std::size_t;

  SharedList() = default;
  SharedList(Vector elements) : list_(std::make_shared<Vector>(std::move(elements))), owned_(true) {}
  SharedList(std::initializer_list<T> elements) : SharedList(Vector(elements)) {}
  // Adopts a list shared by others; it is copied before the first change. Null reads as empty.
  SharedList(std::shared_ptr<const Vector> shared) : list_(std::move(shared)) {}

  // Copies share the elements; a copy may be changed without touching the original.
  SharedList(const SharedList& other) : list_(other.list_), owned_(other.owned_) {}
  SharedList& operator=(const SharedList& other) {
    list_ = other.list_;
    owned_ = other.owned_;
    return *this;
  }
  SharedList(SharedList&& other) noexcept : list_(std::move(other.list_)), owned_(other.owned_) {}
  SharedList& operator=(SharedList&& other) noexcept {
    list_ = std::move(other.list_);
    owned_ = other.owned_;
    return *this;
  }

  const Vector& get() const { return list_ ? *list_ : empty_vector(); }
  operator const Vector&() const { return get(); }

  // The elements as a shared immutable list (never null); later changes here do not reach it.
  std::shared_ptr<const Vector> shared() const {
    if (!list_) return std::shared_ptr<const Vector>(std::shared_ptr<void>(), &empty_vector());
    return list_;
  }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_reverse_iterator rbegin() const { return get().rbegin(); }
  const_reverse_iterator rend() const { return get().rend(); }
  const T* data() const { return get().data(); }
  size_type size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const T& operator[](size_type i) const { return get()[i]; }
  const T& at(size_type i) const { return get().at(i); }
  const T& front() const { return get().front(); }
  const T& back() const { return get().back(); }

  // The elements for changing, copied first when others share them.
  Vector& mutate() { return unshare(list_, owned_); }

  void push_back(T value) { mutate().push_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    return mutate().emplace_back(std::forward<Args>(args)...);
  }
  void clear() { *this = SharedList(); }
  void reserve(size_type n) { mutate().reserve(n); }

  // Whether both hold the same elements object (not merely equal elements).
  bool shares(const SharedList& other) const { return list_ == other.list_; }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    return a.list_ == b.list_ || a.get() == b.get();
  }
  friend bool operator==(const SharedList& a, const Vector& b) { return a.get() == b; }

  // Removes the elements matching `pred`; copies only when one matches.
  template <class Pred>
  friend size_type erase_if(SharedList& list, Pred pred) {
    if (std::ranges::none_of(list.get(), pred)) return 0;
    return std::erase_if(list.mutate(), pred);
  }

 private:
  static const Vector& empty_vector() {
    static const Vector empty;
    return empty;
  }

  std::shared_ptr<const Vector> list_;
  // Whether `list_` was allocated here as a mutable vector (so it may be changed in place while
  // no one else holds it).
  bool owned_ = false;
};

}  // namespace quorvantis::base
