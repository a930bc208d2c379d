#pragma once
// A list with value semantics whose copies share one append-only store of elements: copying it
// copies a pointer and a length, a copy of n elements and a longer one share the first n, and
// appending through the longest holder of a store extends the store in place. Any other change
// made while others hold the store copies the elements first. For big lists handed along and
// extended: conversation histories, tool catalogs.
//
// A handle reads only the elements below its own length, which never change while others can see
// them: appends to a shared store never reallocate it (a full one is copied into a new store of
// twice the capacity), so readers on other threads need no lock.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

namespace quorvantis::base {

template <class T>
class SharedList {
 public:
  using value_type = T;
  using Vector = std::vector<T>;
  using View = std::span<const T>;
  using const_iterator = typename View::iterator;
  using iterator = const_iterator;
  using const_reverse_iterator = typename View::reverse_iterator;
  using size_type = std::size_t;

  SharedList() = default;
  SharedList(Vector elements) { adopt(std::move(elements)); }
  SharedList(std::initializer_list<T> elements) : SharedList(Vector(elements)) {}
  // Adopts a list shared by others; it is copied before the first change. Null reads as empty.
  SharedList(std::shared_ptr<const Vector> shared) {
    if (!shared) return;
    data_ = shared->data();
    length_ = shared->size();
    store_ = new Store;
    store_->foreign = std::move(shared);
    store_->state.store(kUnpublished, std::memory_order_relaxed);
  }

  // Copies share the elements; a copy may be changed without touching the original.
  SharedList(const SharedList& other) : store_(other.store_) {
    const View view = other.get();
    data_ = view.data();
    length_ = view.size();
    if (store_) store_->holders.fetch_add(1, std::memory_order_relaxed);
  }
  SharedList& operator=(const SharedList& other) {
    SharedList copy(other);
    swap(copy);
    return *this;
  }
  SharedList(SharedList&& other) noexcept { swap(other); }
  SharedList& operator=(SharedList&& other) noexcept {
    SharedList taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SharedList() { release(store_); }

  View get() const { return length_ == kWhole ? View(store_->elements) : View(data_, length_); }
  operator View() const { return get(); }

  // The elements as a shared immutable list (never null); later changes here do not reach it.
  // The full length of a store is lent without copying, and the store takes no appends in place
  // until the list is let go.
  std::shared_ptr<const Vector> shared() const {
    if (!store_) return std::shared_ptr<const Vector>(std::shared_ptr<void>(), &empty_vector());
    if (store_->foreign) return store_->foreign;
    if (!lend()) return std::make_shared<const Vector>(begin(), end());
    store_->holders.fetch_add(1, std::memory_order_relaxed);
    return std::shared_ptr<const Vector>(&store_->elements, Unlend{store_});
  }

  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const_reverse_iterator rbegin() const { return get().rbegin(); }
  const_reverse_iterator rend() const { return get().rend(); }
  const T* data() const { return get().data(); }
  size_type size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const T& operator[](size_type i) const { return get()[i]; }
  const T& at(size_type i) const {
    const View view = get();
    if (i >= view.size()) throw std::out_of_range("SharedList::at");
    return view[i];
  }
  const T& front() const { return get().front(); }
  const T& back() const { return get().back(); }

  // The elements for changing: copied first when others hold them or when this list is shorter
  // than its store, into room for `room` more elements, so that appends after the change need not
  // copy again.
  Vector& mutate(size_type room = 0) {
    if (!own_store()) {
      Vector copy;
      copy.reserve(size() + room);
      copy.insert(copy.end(), begin(), end());
      adopt(std::move(copy));
    }
    // Changes through the result may reallocate: read the store itself until it is shared again.
    length_ = kWhole;
    store_->state.store(kUnpublished, std::memory_order_relaxed);
    return store_->elements;
  }

  void push_back(T value) { emplace_back(std::move(value)); }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (Vector* elements = own_store()) {
      T& added = elements->emplace_back(std::forward<Args>(args)...);
      publish_whole();
      return added;
    }
    if (store_ && !store_->foreign) {
      settle();
      Vector& elements = store_->elements;
      // The capacity of a shared store never changes, so reading it races with no one.
      std::uint64_t expected = length_;
      if (length_ < elements.capacity() &&
          store_->state.compare_exchange_strong(expected, length_ + 1, std::memory_order_acq_rel)) {
        // The slot past the longest holder is ours: no other holder reads or writes it.
        try {
          T& added = elements.emplace_back(std::forward<Args>(args)...);
          ++length_;
          return added;
        } catch (...) {
          store_->state.store(length_, std::memory_order_release);
          throw;
        }
      }
    }
    Vector grown;
    grown.reserve(std::max<size_type>(2 * length_, 4));
    grown.insert(grown.end(), begin(), end());
    grown.emplace_back(std::forward<Args>(args)...);
    adopt(std::move(grown));
    return store_->elements.back();
  }
  void clear() { *this = SharedList(); }
  void reserve(size_type n) { mutate().reserve(n); }

  // Whether both hold the same elements (the same store and length, not merely equal elements).
  bool shares(const SharedList& other) const { return store_ == other.store_ && size() == other.size(); }

  friend bool operator==(const SharedList& a, const SharedList& b) {
    const View x = a.get();
    const View y = b.get();
    return x.size() == y.size() && (x.data() == y.data() || std::ranges::equal(x, y));
  }
  friend bool operator==(const SharedList& a, const Vector& b) { return std::ranges::equal(a.get(), b); }

  // Removes the elements matching `pred`; copies only when one matches.
  template <class Pred>
  friend size_type erase_if(SharedList& list, Pred pred) {
    if (std::ranges::none_of(list.get(), pred)) return 0;
    return std::erase_if(list.mutate(), pred);
  }

 private:
  // The published length of the store sits in the low bits of its state: only a handle of that
  // length may append in place, by moving it one up. The high bits count the immutable lists
  // lent out by `shared()`; while any is out, no one appends in place.
  static constexpr std::uint64_t kLent = std::uint64_t{1} << 40;
  static constexpr std::uint64_t kLengthMask = kLent - 1;
  // The published length while the elements are being changed through `mutate()`, or for an
  // adopted list: no handle has it, so none appends in place.
  static constexpr std::uint64_t kUnpublished = kLengthMask;
  // The length of a handle that reads the whole store, after `mutate()`.
  static constexpr size_type kWhole = static_cast<size_type>(-1);

  struct Store {
    Vector elements;
    // Set for an adopted list, whose elements live there and are never written.
    std::shared_ptr<const Vector> foreign;
    std::atomic<size_type> holders{1};
    std::atomic<std::uint64_t> state{0};
  };

  struct Unlend {
    Store* store;
    void operator()(const Vector*) const {
      store->state.fetch_sub(kLent, std::memory_order_release);
      release(store);
    }
  };

  static void release(Store* store) {
    if (store && store->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) delete store;
  }

  static const Vector& empty_vector() {
    static const Vector empty;
    return empty;
  }

  void swap(SharedList& other) noexcept {
    std::swap(store_, other.store_);
    std::swap(data_, other.data_);
    std::swap(length_, other.length_);
  }

  // Makes `elements` this list's own store.
  void adopt(Vector elements) {
    Store* fresh = new Store;
    fresh->elements = std::move(elements);
    release(store_);
    store_ = fresh;
    publish_whole();
  }

  // Reads the whole store again and publishes its length.
  void publish_whole() {
    data_ = store_->elements.data();
    length_ = store_->elements.size();
    store_->state.store(length_, std::memory_order_release);
  }

  // The store's elements when this list alone holds them (cut to this list's length), else null.
  Vector* own_store() {
    // Acquiring the count orders whatever the other holders did before they let go.
    if (!store_ || store_->foreign || store_->holders.load(std::memory_order_acquire) != 1) return nullptr;
    Vector& elements = store_->elements;
    if (length_ != kWhole && length_ < elements.size()) {
      elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(length_), elements.end());
    }
    return &elements;
  }

  // After `mutate()`, now that others share the store: reads this list's own length again and
  // publishes it, so the longest holder may append in place. Lent lists stay counted.
  void settle() {
    if (length_ != kWhole) return;
    data_ = store_->elements.data();
    length_ = store_->elements.size();
    std::uint64_t state = store_->state.load(std::memory_order_relaxed);
    while (!store_->state.compare_exchange_weak(state, (state & ~kLengthMask) | length_,
                                                std::memory_order_acq_rel)) {
    }
  }

  // Counts a lent list when this list has the store's full length; false when it is shorter.
  bool lend() const {
    std::uint64_t state = store_->state.load(std::memory_order_relaxed);
    const std::uint64_t published = length_ == kWhole ? kUnpublished : length_;
    while ((state & kLengthMask) == published) {
      if (store_->state.compare_exchange_weak(state, state + kLent, std::memory_order_acq_rel)) return true;
    }
    // A copy of a list changed through `mutate()`: its store publishes no length, so no one appends
    // to it, and once it is lent no one will. It can be lent when it holds just this list's elements.
    while ((state & kLengthMask) == kUnpublished) {
      if (store_->state.compare_exchange_weak(state, state + kLent, std::memory_order_acq_rel)) {
        if (store_->elements.size() == length_) return true;
        store_->state.fetch_sub(kLent, std::memory_order_release);
        return false;
      }
    }
    return false;
  }

  Store* store_ = nullptr;
  const T* data_ = nullptr;
  size_type length_ = 0;
};

}  // namespace quorvantis::base
