// Ring<T>: a bounded first-in first-out sequence that drops its oldest element
// when a new one arrives while it is full.
//
// Storage grows on demand up to the capacity and is then reused in place, so a
// push onto a full ring overwrites one slot instead of moving every element.
// Elements are addressed by logical index: 0 is the oldest, size() - 1 the newest.
#pragma once

#include <cassert>
#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

namespace teleop {

template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  bool full() const noexcept { return size_ == capacity_; }
  std::size_t capacity() const noexcept { return capacity_; }

  const T& operator[](std::size_t i) const noexcept { return data_[physical(i)]; }
  T& operator[](std::size_t i) noexcept { return data_[physical(i)]; }
  const T& front() const noexcept { return (*this)[0]; }
  const T& back() const noexcept { return (*this)[size_ - 1]; }

  // Appends at the newest end; when full, the oldest element is dropped first.
  void push_back(T value) {
    if (size_ < capacity_) {
      // Until the ring first fills, head_ is 0 and storage holds exactly size_ elements.
      data_.push_back(std::move(value));
      ++size_;
      return;
    }
    data_[head_] = std::move(value);
    head_ = wrap(head_ + 1);
  }

  // Inserts before logical position pos (0..size()). When the ring is full the
  // oldest element is dropped afterwards, so inserting at 0 into a full ring
  // leaves it unchanged. Only the elements on the shorter side of the insertion
  // point move.
  void insert(std::size_t pos, T value) {
    assert(pos <= size_);
    if (size_ < capacity_) {
      data_.insert(data_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(value));
      ++size_;
      return;
    }
    if (pos == 0) return;  // it would be the oldest and is dropped at once
    if (pos - 1 <= size_ - pos) {
      // Near the old end: shift logical 1..pos-1 one step toward the front over
      // the dropped oldest element.
      for (std::size_t i = 0; i + 1 < pos; ++i) (*this)[i] = std::move((*this)[i + 1]);
    } else {
      // Near the new end: the oldest element's slot becomes the newest slot; shift
      // logical pos..size-1 one step toward it.
      head_ = wrap(head_ + 1);
      for (std::size_t i = size_ - 1; i >= pos; --i) (*this)[i] = std::move((*this)[i - 1]);
    }
    (*this)[pos - 1] = std::move(value);
  }

  void clear() noexcept {
    data_.clear();
    head_ = 0;
    size_ = 0;
  }

  // Copies the elements, oldest first.
  std::vector<T> to_vector() const {
    std::vector<T> out;
    out.reserve(size_);
    for (std::size_t i = 0; i < size_; ++i) out.push_back((*this)[i]);
    return out;
  }

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    const_iterator() = default;
    const_iterator(const Ring* ring, std::size_t i) : ring_(ring), i_(i) {}
    reference operator*() const { return (*ring_)[i_]; }
    pointer operator->() const { return &(*ring_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.ring_ == b.ring_ && a.i_ == b.i_;
    }

   private:
    const Ring* ring_ = nullptr;
    std::size_t i_ = 0;
  };

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, size_); }

 private:
  std::size_t wrap(std::size_t i) const noexcept { return i >= capacity_ ? i - capacity_ : i; }
  std::size_t physical(std::size_t i) const noexcept {
    assert(i < size_);
    return wrap(head_ + i);
  }

  std::size_t capacity_;
  std::vector<T> data_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace teleop
