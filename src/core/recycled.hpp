// Storage that comes back for reuse instead of going back to the heap, for values handed out
// on every control period.
//
// KeptBlockAllocator<T>: an allocator of single blocks that keeps a few freed blocks of its
// type for the next allocations. It serves the shared count (and object) blocks of values
// handed out every period: a steady stream of them then never reaches the heap.
//
// RecycledCopies<T>: shared, read-only copies of a value. Once every holder of a copy has let
// go, the copy goes back to a few kept spares whole (a map keeps its nodes, a vector its room),
// and the next copy is assigned into a spare, so copying a value of the same shape each period
// allocates nothing.
//
// Both are lock-free: blocks and spares come back on whatever thread drops the last copy, and
// they go out again on the thread that copies. What is kept lives as long as the program, as
// copies a holder keeps until exit may come back late. Past the kept count, blocks and copies
// come from the heap as usual.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <new>

namespace teleop {

// How a spare takes its next value: plain assignment, unless the value's type offers a
// `recycle_assign(T& to, const T& from)` of its own (found by argument-dependent lookup) that
// keeps more of the spare's storage.
template <class T>
void recycle_assign(T& to, const T& from) {
  to = from;
}

template <class T, std::size_t Kept = 8>
struct KeptBlockAllocator {
  using value_type = T;
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  KeptBlockAllocator() = default;
  template <class U>
  KeptBlockAllocator(const KeptBlockAllocator<U, Kept>&) noexcept {}  // NOLINT: rebinding
  template <class U>
  struct rebind {
    using other = KeptBlockAllocator<U, Kept>;
  };

  T* allocate(std::size_t n) {
    if (n == 1) {
      for (auto& slot : kept()) {
        if (slot.load(std::memory_order_relaxed) == nullptr) continue;
        if (void* p = slot.exchange(nullptr, std::memory_order_acquire)) return static_cast<T*>(p);
      }
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) {
      for (auto& slot : kept()) {
        void* empty = nullptr;
        if (slot.compare_exchange_strong(empty, p, std::memory_order_release,
                                         std::memory_order_relaxed))
          return;
      }
    }
    ::operator delete(p);
  }

  friend bool operator==(const KeptBlockAllocator&, const KeptBlockAllocator&) { return true; }

 private:
  static std::array<std::atomic<void*>, Kept>& kept() {
    static constinit std::array<std::atomic<void*>, Kept> slots{};
    return slots;
  }
};

template <class T, std::size_t Kept = 8>
class RecycledCopies {
 public:
  // A shared copy of `value`, assigned into a spare when one is free.
  static std::shared_ptr<const T> copy_of(const T& value) {
    T* p = take_spare();
    if (p) {
      try {
        recycle_assign(*p, value);
      } catch (...) {
        delete p;
        throw;
      }
    } else {
      p = new T(value);
    }
    // Should the count block fail, the constructor hands p to GiveBack.
    return std::shared_ptr<const T>(p, GiveBack{}, KeptBlockAllocator<T, Kept>{});
  }

  // How many spares are kept right now (for tests).
  static std::size_t spares() noexcept {
    std::size_t n = 0;
    for (auto& slot : kept())
      if (slot.load(std::memory_order_relaxed) != nullptr) ++n;
    return n;
  }

 private:
  struct GiveBack {
    void operator()(const T* cp) const noexcept {
      T* p = const_cast<T*>(cp);  // NOLINT: the spares are ours, handed out read-only
      for (auto& slot : kept()) {
        T* empty = nullptr;
        if (slot.compare_exchange_strong(empty, p, std::memory_order_release,
                                         std::memory_order_relaxed))
          return;
      }
      delete p;
    }
  };

  static T* take_spare() noexcept {
    for (auto& slot : kept()) {
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (T* p = slot.exchange(nullptr, std::memory_order_acquire)) return p;
    }
    return nullptr;
  }

  static std::array<std::atomic<T*>, Kept>& kept() {
    static constinit std::array<std::atomic<T*>, Kept> slots{};
    return slots;
  }
};

}  // namespace teleop
